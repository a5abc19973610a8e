#include "cvnhost/PolicyDelivery.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <system_error>

#include "common/Files.h"
#include "common/HostControl.h"
#include "common/Text.h"
#include "common/XmlTable.h"
#include "cvnhost/RunLog.h"

namespace cvnclient {
namespace {

// Where `offset` lies in `text`, for an error message: "line L, column C" (column in bytes).
std::string LineAndColumn(std::string_view text, size_t offset) {
    offset = std::min(offset, text.size());
    const std::string_view before = text.substr(0, offset);
    const size_t line = 1 + static_cast<size_t>(std::count(before.begin(), before.end(), '\n'));
    const size_t lineStart = before.rfind('\n');
    const size_t column = offset - (lineStart == std::string_view::npos ? 0 : lineStart + 1) + 1;
    return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

}  // namespace

std::u16string ReadPolicy(const std::string& path) {
    const auto content = ReadWholeFile(path);
    if (!content) Fail(kExitUsage, "cannot read policy file " + path + ": " + std::strerror(errno));
    std::string_view text = *content;
    size_t bom = 0;
    if (text.substr(0, 3) == "\xEF\xBB\xBF") bom = 3;  // the wide text carries no byte-order mark
    text.remove_prefix(bom);
    if (!IsValidUtf8(text)) Fail(kExitUsage, "policy file " + path + " is not UTF-8");
    if (const auto refusal = CheckXmlDocument(text)) {
        Fail(kExitUsage, "policy file " + path + " is not well-formed XML: " + refusal->reason + " at byte " +
                             std::to_string(bom + refusal->offset) + " (" +
                             LineAndColumn(*content, bom + refusal->offset) + ")");
    }
    return Utf8ToUtf16(text);
}

PolicyDelivery::PolicyDelivery(std::string subscriber, std::u16string text)
    : subscriber_(std::move(subscriber)), text_(std::move(text)) {
    ended_ = eventfd(0, EFD_CLOEXEC);
    if (ended_ >= 0) {
        try {
            thread_ = std::thread([this] {
                Deliver();
                const uint64_t one = 1;
                while (write(ended_, &one, sizeof one) < 0 && errno == EINTR) {
                }
            });
            return;
        } catch (const std::system_error&) {
        }
    }
    Deliver();  // no thread: here, and a stop waits for its end as it always did
}

PolicyDelivery::~PolicyDelivery() {
    if (thread_.joinable()) thread_.join();
    if (ended_ >= 0) close(ended_);
}

int PolicyDelivery::WaitForEndOrSignal(const sigset_t& signals) {
    if (!thread_.joinable()) return 0;
    const int signalled = signalfd(-1, &signals, SFD_CLOEXEC);
    if (signalled < 0) {
        thread_.join();
        return 0;
    }
    int signal = 0;
    for (;;) {
        pollfd fds[2] = {{ended_, POLLIN, 0}, {signalled, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            thread_.join();
            break;
        }
        // An ended delivery first: a signal left pending is then the ordinary stop.
        if (fds[0].revents & POLLIN) break;
        signalfd_siginfo info{};
        if ((fds[1].revents & POLLIN) && read(signalled, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
            signal = static_cast<int>(info.ssi_signo);
            break;
        }
    }
    close(signalled);
    return signal;
}

void PolicyDelivery::Finish(int signal) {
    if (thread_.joinable()) thread_.join();
    std::u16string().swap(text_);  // the plug-in keeps no pointer into it
    if (!result_) {
        std::fprintf(stderr, "cvnhost: callback %s is subscribed but not registered; policy not delivered\n",
                     subscriber_.c_str());
    } else if (signal != 0) {
        Status("Policy delivery to %s interrupted by %s: result %d\n", subscriber_.c_str(),
               signal == SIGINT ? "SIGINT" : "SIGTERM", static_cast<int>(*result_));
    } else {
        Status("Policy delivered to %s: result %d\n", subscriber_.c_str(), static_cast<int>(*result_));
    }
}

void PolicyDelivery::Deliver() { result_ = InvokeRegistered(subscriber_, reinterpret_cast<intptr_t>(text_.c_str())); }

}  // namespace cvnclient
