#pragma once

// A received frame that cannot be read: a value of the wrong type, a payload of the
// wrong shape, a required value missing. It fails the frame (see ChatService::_handle).

#include <stdexcept>

class FrameError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
