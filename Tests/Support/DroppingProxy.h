#pragma once
// A flaky server for tests: a relay on 127.0.0.1 in front of a real one
// that ends each connection after the number of client commands its budget
// allows. The command over the budget is not passed on: the client sees
// its connection closed in the middle of that command. Each connection is
// relayed on a thread of its own, so a client may hold several at once.

#include <QtGlobal>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

namespace Velk::Test {

class DroppingProxy {
public:
    // `budget` gives, for the n-th connection (1 for the first), how many
    // commands it carries.
    DroppingProxy(quint16 targetPort, std::function<int(int connection)> budget);
    ~DroppingProxy();
    DroppingProxy(const DroppingProxy &) = delete;
    DroppingProxy &operator=(const DroppingProxy &) = delete;

    quint16 port() const { return m_port; }
    int connections() const { return m_connections.load(); }

private:
    void relay(qintptr descriptor, int allowed);

    quint16 m_targetPort;
    std::function<int(int)> m_budget;
    quint16 m_port = 0;
    std::thread m_thread;
    std::vector<std::thread> m_relays; // the accepting thread's only
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_connections{0};
};

} // namespace Velk::Test
