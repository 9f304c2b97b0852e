// Placeholder until the flock lock lands.
#include "backends.h"

namespace tokendev {
Handle SystemNamedLock::Open(const char*) { return kInvalidHandle; }
bool SystemNamedLock::Wait(Handle) { return false; }
void SystemNamedLock::Release(Handle) {}
void SystemNamedLock::Close(Handle) {}
}  // namespace tokendev
