#pragma once
// A flaky server for tests: a relay on 127.0.0.1 in front of a real one
// that ends each connection after the number of client commands its budget
// allows. The command over the budget is not passed on: the client sees
// its connection closed in the middle of that command. Connections are
// served one after the other, on the proxy's own thread.

#include <QtGlobal>

#include <atomic>
#include <functional>
#include <thread>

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
    void serve();

    quint16 m_targetPort;
    std::function<int(int)> m_budget;
    quint16 m_port = 0;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_connections{0};
};

} // namespace Velk::Test
