// Gives the process-wide QXDIR setting a value for the life of a scope and
// puts back the one it had when the scope ends, however the test leaves it
// (a failed assertion included), so that no later test inherits it.
#ifndef TESTS_SUPPORT_QXDIR_GUARD_H_
#define TESTS_SUPPORT_QXDIR_GUARD_H_

#include "src/contracts/settings.h"

namespace kel {
namespace test {

class QxdirGuard {
 public:
  explicit QxdirGuard(char value) : _saved(QxdirSetting()) { SetQxdirSettingForTesting(value); }
  ~QxdirGuard() { SetQxdirSettingForTesting(_saved); }
  QxdirGuard(const QxdirGuard&) = delete;
  QxdirGuard& operator=(const QxdirGuard&) = delete;

  // Replaces the setting again; the value saved at construction still comes
  // back at the end.
  void Set(char value) { SetQxdirSettingForTesting(value); }

 private:
  const char _saved;
};

}  // namespace test
}  // namespace kel

#endif  // TESTS_SUPPORT_QXDIR_GUARD_H_
