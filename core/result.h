// Failures as values: every storage and document-store operation returns a Result<T>
// or a Status instead of throwing.
//
// Propagation: a new failure is `return Failure(Error{code, "message"});`; a callee's
// failure is passed on unchanged with `return Failure(callee.error());`, whatever the two
// result types are. No layer adds a prefix or changes the code. A failure is tested by its
// code's name (`error.is(ErrorCode::NotFound)`); both result types are [[nodiscard]], so a
// failure is never dropped unless the caller says so with a (void) cast.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <utility>
#include <variant>

namespace tivra {

// The numbers are fixed: the shared library hands them to its callers (code_number()). The
// storage engine never produces 5 or 6; the gap keeps BufferTooSmall at 7.
enum class ErrorCode : uint32_t {
    Ok = 0,
    IoError = 1,         // file, log and mirror failures, unreadable pages
    Corrupted = 2,       // bad file header, inconsistent tree structure
    NotFound = 3,        // missing key, empty tree, invalid or exhausted cursor
    AlreadyExists = 4,   // insertion of a key that is present
    BufferTooSmall = 7,  // a buffer or record too small for what it must hold
};

// The name of the code and its number, e.g. "NotFound (3)": how tests print a code.
std::ostream& operator<<(std::ostream& out, ErrorCode code);

struct Error {
    ErrorCode code = ErrorCode::Ok;
    std::string message;

    Error() = default;
    Error(ErrorCode c, std::string m) : code(c), message(std::move(m)) {}

    bool is(ErrorCode c) const { return code == c; }
    // The code as the number it stands for, for callers outside C++ (the shared library).
    uint32_t code_number() const { return static_cast<uint32_t>(code); }
};

// The only thing a failed Result or Status can be built from, so that a plain value can
// never turn into a failure by accident.
struct Failure {
    Error error;
    explicit Failure(Error e) : error(std::move(e)) {}
};

template <typename T>
class [[nodiscard]] Result {
public:
    Result(T&& value) : payload_(std::in_place_index<0>, std::move(value)), ok_(true) {}
    Result(const T& value) : payload_(std::in_place_index<0>, value), ok_(true) {}
    Result(Failure failure) : payload_(std::in_place_index<1>, std::move(failure.error)), ok_(false) {}

    Result(Result&&) noexcept = default;
    Result& operator=(Result&&) noexcept = default;

    explicit operator bool() const { return ok_; }
    bool has_value() const { return ok_; }

    // Callers test the result first: taking the alternative that is not held throws
    // std::bad_variant_access.
    T& value() & { return std::get<0>(payload_); }
    const T& value() const& { return std::get<0>(payload_); }
    T&& value() && { return std::get<0>(std::move(payload_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    Error& error() { return std::get<1>(payload_); }
    const Error& error() const { return std::get<1>(payload_); }

private:
    std::variant<T, Error> payload_;
    bool ok_;
};

// The result without a value. Success is ErrorCode::Ok with an empty message.
class [[nodiscard]] Status {
public:
    Status() = default;
    Status(Failure failure) : error_(std::move(failure.error)), ok_(false) {}

    Status(Status&&) noexcept = default;
    Status& operator=(Status&&) noexcept = default;
    Status(const Status&) = default;
    Status& operator=(const Status&) = default;

    explicit operator bool() const { return ok_; }
    bool has_value() const { return ok_; }

    Error& error() { return error_; }
    const Error& error() const { return error_; }

private:
    Error error_;
    bool ok_ = true;
};

}  // namespace tivra
