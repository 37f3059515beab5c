/*
 * Checks the translation of errno values in two stages: OsErrorFromErrno gives a Windows error
 * number, and KELNmdMapOsError turns that number into an HRESULT. The first test walks a table of
 * expected pairs, and the second takes values outside it, which must still come out as errors.
 */
#include "src/platform/posix_errors.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "kelsyscompfile/functions.h"
#include "src/platform/platform.h"

namespace {

using kel::platform::posix::ErrnoUse;
using kel::platform::posix::OsErrorFromErrno;

// One row: an errno and the operation it came from, then the expected result of each stage.
struct Translation {
  int errnoValue;
  ErrnoUse use;
  int32_t windows;
  HRESULT result;
};

TEST(ErrnoTranslation, FollowsTheTable) {
  // The use matters as much as the errno. EACCES is 5 in general, 32 when the opening lock is
  // refused and 33 for a later lock.
  const Translation table[] = {
      {ENOENT, ErrnoUse::kGeneral, 2, STG_E_FILENOTFOUND},
      {ENOTDIR, ErrnoUse::kGeneral, 3, STG_E_INVALIDNAME},
      {ELOOP, ErrnoUse::kGeneral, 3, STG_E_INVALIDNAME},
      {ENAMETOOLONG, ErrnoUse::kGeneral, 206, STG_E_INVALIDNAME},
      {EMFILE, ErrnoUse::kGeneral, 4, STG_E_TOOMANYOPENFILES},
      {ENFILE, ErrnoUse::kGeneral, 4, STG_E_TOOMANYOPENFILES},
      {EACCES, ErrnoUse::kGeneral, 5, STG_E_ACCESSDENIED},
      {EPERM, ErrnoUse::kGeneral, 5, STG_E_ACCESSDENIED},
      {EROFS, ErrnoUse::kGeneral, 5, STG_E_ACCESSDENIED},
      {EISDIR, ErrnoUse::kGeneral, 5, STG_E_ACCESSDENIED},
      {EBUSY, ErrnoUse::kGeneral, 32, STG_E_ACCESSDENIED},
      {ETXTBSY, ErrnoUse::kGeneral, 32, STG_E_ACCESSDENIED},
      {EAGAIN, ErrnoUse::kOpenLock, 32, STG_E_ACCESSDENIED},
      {EACCES, ErrnoUse::kOpenLock, 32, STG_E_ACCESSDENIED},
      {EEXIST, ErrnoUse::kGeneral, 80, STG_E_FILEALREADYEXISTS},
      {EEXIST, ErrnoUse::kMove, 183, STG_E_UNKNOWN},
      {EXDEV, ErrnoUse::kMove, 17, STG_E_FILEALREADYEXISTS},
      {EAGAIN, ErrnoUse::kLaterLock, 33, STG_E_LOCKVIOLATION},
      {EACCES, ErrnoUse::kLaterLock, 33, STG_E_LOCKVIOLATION},
      {EDEADLK, ErrnoUse::kLaterLock, 33, STG_E_LOCKVIOLATION},
      {ENOSPC, ErrnoUse::kWrite, 112, STG_E_MEDIUMFULL},
      {EDQUOT, ErrnoUse::kGeneral, 112, STG_E_MEDIUMFULL},
      {EFBIG, ErrnoUse::kWrite, 112, STG_E_MEDIUMFULL},
      {EIO, ErrnoUse::kWrite, 29, STG_E_WRITEFAULT},
  };
  for (const Translation& t : table) {
    SCOPED_TRACE(testing::Message() << "errno " << t.errnoValue);
    int32_t windows = OsErrorFromErrno(t.errnoValue, t.use);
    EXPECT_EQ(t.windows, windows);
    // The second stage is fed the number just computed, not the one in the table, so the row
    // checks the whole chain.
    EXPECT_EQ(t.result, KELNmdMapOsError(windows, nullptr));
  }
}

TEST(ErrnoTranslation, UnnamedValuesAreUnknownAndNeverSuccess) {
  // EIO and EAGAIN are named in the table for other uses only, so here they must not borrow those
  // answers.
  const struct {
    int errnoValue;
    ErrnoUse use;
  } unnamed[] = {
      {EIO, ErrnoUse::kGeneral},    {EAGAIN, ErrnoUse::kGeneral}, {EBADF, ErrnoUse::kGeneral},
      {EINVAL, ErrnoUse::kGeneral}, {ENOMEM, ErrnoUse::kGeneral}, {ENOTEMPTY, ErrnoUse::kWrite},
      {0, ErrnoUse::kGeneral},      {-1, ErrnoUse::kGeneral},
  };
  for (const auto& u : unnamed) {
    SCOPED_TRACE(testing::Message() << "errno " << u.errnoValue);
    int32_t windows = OsErrorFromErrno(u.errnoValue, u.use);
    // Callers would take 0 for success, so even an errno of 0 has to yield an error number.
    EXPECT_NE(0, windows);
    EXPECT_EQ(STG_E_UNKNOWN, KELNmdMapOsError(windows, nullptr));
  }
}

}  // namespace
