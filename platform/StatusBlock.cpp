#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/FileDescriptor.h"
#include "platform/LinuxEnv.h"

namespace hostres {

namespace {

constexpr mode_t kMode = 0644;  // the publishing component writes, everyone reads

}  // namespace

std::optional<std::array<uint8_t, IStatusBlock::kSize>> LinuxStatusBlock::Read() {
    bool writable = true;
    int fd = shm_open(name_.c_str(), O_RDWR | O_CREAT | O_EXCL, kMode);
    if (fd >= 0) {
        fchmod(fd, kMode);  // the umask may have taken bits away
    } else if (errno == EEXIST) {
        fd = shm_open(name_.c_str(), O_RDWR, 0);
        if (fd < 0 && errno == EACCES) {
            writable = false;
            fd = shm_open(name_.c_str(), O_RDONLY, 0);
        }
    }
    if (fd < 0) return std::nullopt;
    FileDescriptor guard(fd);

    struct stat st {};
    if (fstat(fd, &st) != 0) return std::nullopt;
    // A block of size 0 was created just now, by us or by a peer that has not
    // sized it yet; sizing it again to the same length is harmless.
    if (st.st_size == 0 && writable) {
        if (ftruncate(fd, static_cast<off_t>(kSize)) != 0) return std::nullopt;
        st.st_size = static_cast<off_t>(kSize);
    }
    // Mapping past the end of a shorter object would fault on access.
    if (st.st_size < static_cast<off_t>(kSize)) return std::nullopt;

    void* view = mmap(nullptr, kSize, PROT_READ, MAP_SHARED, fd, 0);
    if (view == MAP_FAILED) return std::nullopt;
    std::array<uint8_t, kSize> block{};
    std::memcpy(block.data(), view, kSize);
    munmap(view, kSize);
    return block;
}

}  // namespace hostres
