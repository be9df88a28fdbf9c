/*
 * A single worker thread drains a first-in, first-out queue of jobs under one mutex: enqueue
 * appends and wakes it, run pops and executes each job outside the lock, and the destructor sets
 * stopping, then waits for the thread.
 */
#include "Sessions/SessionGate.h"

namespace Velk {

SessionGate::SessionGate(const QString &name)
{
    m_thread.reset(QThread::create([this] { run(); }));
    m_thread->setObjectName(name);
    m_thread->start();
}

SessionGate::~SessionGate()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    m_thread->wait();
}

void SessionGate::enqueue(std::function<void()> job)
{
    {
        std::lock_guard lock(m_mutex);
        m_jobs.push_back(std::move(job));
    }
    m_wake.notify_one();
}

void SessionGate::run()
{
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(m_mutex);
            m_wake.wait(lock, [&] { return m_stopping || !m_jobs.empty(); });
            // Reached only once stopping is set and the queue is empty, so jobs already queued
            // still run.
            if (m_jobs.empty())
                return;
            job = std::move(m_jobs.front());
            m_jobs.pop_front();
        }
        job();
    }
}

} // namespace Velk
