// The POSIX platform: the instance, time, process identity, the network
// adapter and the environment.
#include "src/platform/posix_platform.h"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "src/platform/posix_errors.h"

namespace kel {
namespace platform {
namespace {

Platform* g_override = nullptr;

}  // namespace

Platform& Platform::Get() {
  if (g_override != nullptr) return *g_override;
  static posix::PosixPlatform instance;
  return instance;
}

void Platform::SetForTesting(Platform* replacement) { g_override = replacement; }

namespace posix {

FILETIME PosixPlatform::CurrentFileTime() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  uint64_t ticks = (static_cast<uint64_t>(now.tv_sec) + kEpochDifference) * kTicksPerSecond +
                   static_cast<uint64_t>(now.tv_nsec) / 100u;
  FILETIME result;
  result.dwLowDateTime = static_cast<uint32_t>(ticks);
  result.dwHighDateTime = static_cast<uint32_t>(ticks >> 32);
  return result;
}

// The same clock as CurrentFileTime: time() may read a coarser one that lags.
int64_t PosixPlatform::CurrentUnixTime() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<int64_t>(now.tv_sec);
}

uint32_t PosixPlatform::ProcessId() { return static_cast<uint32_t>(getpid()); }

int32_t PosixPlatform::FillRandom(void* buffer, uint32_t count) {
  uint8_t* out = static_cast<uint8_t*>(buffer);
  uint32_t done = 0;
  while (done < count) {
    ssize_t got = getrandom(out + done, count - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      const int32_t error = OsErrorFromErrno(errno, ErrnoUse::kGeneral);
      std::memset(buffer, 0, count);
      return error;
    }
    done += static_cast<uint32_t>(got);
  }
  return kOk;
}

uint32_t PosixPlatform::AdapterBytes() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return 0;
  // The interface with the lowest index wins, whatever order the list has.
  int bestIndex = 0;
  uint32_t best = 0;
  for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_PACKET) continue;
    if ((entry->ifa_flags & IFF_LOOPBACK) != 0) continue;
    const auto* link = reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr);
    // Only a 6-byte hardware address that is not all zero names an adapter.
    if (link->sll_halen != 6) continue;
    uint32_t value = (static_cast<uint32_t>(link->sll_addr[2]) << 24) |
                     (static_cast<uint32_t>(link->sll_addr[3]) << 16) |
                     (static_cast<uint32_t>(link->sll_addr[4]) << 8) |
                     static_cast<uint32_t>(link->sll_addr[5]);
    bool allZero = true;
    for (int i = 0; i < 6; ++i) allZero = allZero && link->sll_addr[i] == 0;
    if (allZero) continue;
    if (bestIndex == 0 || link->sll_ifindex < bestIndex) {
      bestIndex = link->sll_ifindex;
      best = value;
    }
  }
  freeifaddrs(list);
  return best;
}

const char* PosixPlatform::GetEnv(const char* name) { return std::getenv(name); }

}  // namespace posix
}  // namespace platform
}  // namespace kel
