#pragma once
// The sign-in of one account, shared by its sessions and their inbox watch.
// Once the server refused the user name and password, no session connects
// to sign in again until a try is allowed (the engine allows one per full
// sync) and works: a changed password costs one refused login per full
// sync, not one per operation, which is what trips a provider's lock-out.

#include <exception>
#include <functional>
#include <mutex>

namespace Velk {

class SignInGate {
public:
    // `onChange` is called on the thread that noted it each time the
    // sign-in becomes refused or works again.
    explicit SignInGate(std::function<void()> onChange = {}) : m_onChange(std::move(onChange)) {}

    // Before a session connects to sign in: throws the refusal that stands,
    // unless a try is allowed, which this takes.
    void enter();
    void refused(std::exception_ptr refusal);
    void signedIn();
    // Lets one sign-in through although the last was refused.
    void allowOneTry();
    // The refusal that stands; null while the sign-in is not refused.
    std::exception_ptr refusal() const;

private:
    mutable std::mutex m_mutex;
    std::exception_ptr m_refusal;
    bool m_tryAllowed = false;
    std::function<void()> m_onChange;
};

} // namespace Velk
