// posix_spawn attributes that give a child the signal state a program expects
// at its start: nothing blocked and SIGPIPE at its default action. The service
// blocks its stop signals and SIGPIPE in every thread and ignores SIGPIPE;
// without these a child would keep all of that across exec.
#pragma once

#include <spawn.h>

namespace kalv {

class TSpawnAttributes {
public:
    TSpawnAttributes();
    ~TSpawnAttributes();
    TSpawnAttributes(const TSpawnAttributes&) = delete;
    TSpawnAttributes& operator=(const TSpawnAttributes&) = delete;

    // The child also leads a process group of its own.
    void NewProcessGroup();

    const posix_spawnattr_t* Get() const { return &attributes_; }

private:
    posix_spawnattr_t attributes_;
    short flags_ = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
};

}  // namespace kalv
