/*
 * Stores the refusal that blocks sign-ins, lets one allowed try through per allowance, and reports
 * each switch between refused and working.
 */
#include "Sessions/SignInGate.h"

namespace Velk {

void SignInGate::enter()
{
    std::lock_guard lock(m_mutex);
    if (!m_refusal)
        return;
    // The allowance is used up here, so a second caller entering meanwhile still gets the refusal.
    if (m_tryAllowed) {
        m_tryAllowed = false;
        return;
    }
    std::rethrow_exception(m_refusal);
}

void SignInGate::refused(std::exception_ptr refusal)
{
    bool changed = false;
    {
        std::lock_guard lock(m_mutex);
        // A later refusal replaces the stored one without reporting a change.
        changed = !m_refusal;
        m_refusal = std::move(refusal);
    }
    // Called after the lock is released, so the callback can call refusal() without deadlocking.
    if (changed && m_onChange)
        m_onChange();
}

void SignInGate::signedIn()
{
    bool changed = false;
    {
        std::lock_guard lock(m_mutex);
        changed = bool(m_refusal);
        m_refusal = nullptr;
        m_tryAllowed = false;
    }
    if (changed && m_onChange)
        m_onChange();
}

void SignInGate::allowOneTry()
{
    std::lock_guard lock(m_mutex);
    if (m_refusal)
        m_tryAllowed = true;
}

std::exception_ptr SignInGate::refusal() const
{
    std::lock_guard lock(m_mutex);
    return m_refusal;
}

} // namespace Velk
