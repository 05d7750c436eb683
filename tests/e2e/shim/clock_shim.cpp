// Preloaded into the daemon by the daemon-level tests: time() is the system
// time plus an offset in seconds that the test writes, as a 64-bit number,
// into the file named by QUENDRIL_CLOCK_FILE. The file is mapped shared, so
// every call sees the offset the test wrote last, without a system call of
// its own. Lets a test move the daemon's clock past a deadline instead of
// waiting for it.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>

static volatile const int64_t *offset;

__attribute__((constructor)) static void map_offset()
{
    const char *path = getenv("QUENDRIL_CLOCK_FILE");
    if (path == nullptr)
        return;
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        return;
    void *mapped = mmap(nullptr, sizeof(int64_t), PROT_READ, MAP_SHARED, fd, 0);
    close(fd);
    if (mapped != MAP_FAILED)
        offset = static_cast<volatile const int64_t *>(mapped);
}

extern "C" time_t time(time_t *out) noexcept
{
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    time_t shifted = now.tv_sec + (offset != nullptr ? static_cast<time_t>(*offset) : 0);
    if (out != nullptr)
        *out = shifted;
    return shifted;
}
