/*
 * Fills the posix_spawn attributes at construction and adds a process group on request; flags_
 * keeps the bits already chosen, because each posix_spawnattr_setflags call replaces the whole
 * set.
 */
#include "core/SpawnAttributes.h"

#include <csignal>

namespace kalv {

TSpawnAttributes::TSpawnAttributes() {
    posix_spawnattr_init(&attributes_);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes_, &defaults);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes_, &none);
    posix_spawnattr_setflags(&attributes_, flags_);
}

TSpawnAttributes::~TSpawnAttributes() { posix_spawnattr_destroy(&attributes_); }

void TSpawnAttributes::NewProcessGroup() {
    // Group 0 means a new group whose ID is the child's own process ID.
    posix_spawnattr_setpgroup(&attributes_, 0);
    flags_ |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setflags(&attributes_, flags_);
}

}  // namespace kalv
