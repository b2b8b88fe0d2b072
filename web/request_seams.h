// The two places where the request handling hands a request on: who is let
// in, and what answers an admitted GET or HEAD. Both run on the loop's thread
// and write their responses through the connection (CRequestSocket).
#pragma once

namespace kov::web {

class CRequestSocket;

class RequestAuthorizer {
public:
    enum class Outcome {
        Authorised,
        Answered, // refused: the authoriser wrote the response (401, 403)
    };
    virtual ~RequestAuthorizer() = default;
    virtual Outcome Authorise(CRequestSocket&) = 0;
};

class RequestAnswerer {
public:
    virtual ~RequestAnswerer() = default;
    // Answers a GET or HEAD without a body: a status line at least.
    virtual void Answer(CRequestSocket&) = 0;
    // Whether the request's address is refused before any action; a request
    // with a body is then answered 400 instead of 501.
    virtual bool RefusesAddress(CRequestSocket&) { return false; }
};

} // namespace kov::web
