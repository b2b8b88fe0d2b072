// What follows a response head: the bytes come in pieces, as the connection
// takes them, so that a large file or a slow reader never holds more than one
// piece in memory.
#pragma once

#include "platform/result.h"

#include <algorithm>
#include <cstddef>
#include <string>

namespace kov::web {

class ResponseBody {
public:
    virtual ~ResponseBody() = default;
    // Appends at most `room` further bytes to `buffer`; a failure ends the
    // response (the connection is closed, the head already sent).
    virtual platform::Status fill(std::string& buffer, size_t room) = 0;
    virtual bool finished() const = 0;
    // Nothing to give now, more later (a stream waiting for its next
    // picture): the connection waits until the body calls its Resume.
    virtual bool waiting() const { return false; }
};

// A body made in memory: a generated page or a listing.
class TextBody final : public ResponseBody {
public:
    explicit TextBody(std::string text)
        : m_text(std::move(text))
    {
    }
    platform::Status fill(std::string& buffer, size_t room) override
    {
        size_t count = std::min(room, m_text.size() - m_queued);
        buffer.append(m_text, m_queued, count);
        m_queued += count;
        return {};
    }
    bool finished() const override { return m_queued == m_text.size(); }

private:
    std::string m_text;
    size_t m_queued { 0 }; // how many bytes have gone to the transfer buffer
};

} // namespace kov::web
