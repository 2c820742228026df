#pragma once

#include <csignal>
#include <sys/resource.h>

namespace orvane::test {

// A file size limit on this process stands for a full disk: a write past it fails (with
// SIGXFSZ ignored, as EFBIG) as one fails with ENOSPC on a full file system. lift() is the space
// coming back.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes = 256 * 1024)
    {
        getrlimit(RLIMIT_FSIZE, &m_before);
        m_handler = std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit limited = m_before;
        limited.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limited);
    }
    ~FileSizeLimit() { lift(); }
    FileSizeLimit(const FileSizeLimit &) = delete;
    FileSizeLimit &operator=(const FileSizeLimit &) = delete;
    void lift()
    {
        if (m_lifted)
            return;
        m_lifted = true;
        setrlimit(RLIMIT_FSIZE, &m_before);
        std::signal(SIGXFSZ, m_handler);
    }

private:
    struct rlimit m_before {};
    void (*m_handler)(int) = nullptr;
    bool m_lifted = false;
};

} // namespace orvane::test
