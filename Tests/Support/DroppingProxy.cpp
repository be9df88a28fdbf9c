/*
 * A loopback relay that forwards whole client lines to a target port and cuts each connection once
 * its lines exceed that connection's budget. The constructor starts an accepting thread and blocks
 * until it reports its listening port. Each accepted descriptor is numbered, given its budget by
 * the callback, and relayed on a thread of its own. The destructor sets the stop flag; the accept
 * loop then joins every relay before it is itself joined.
 */
#include "DroppingProxy.h"

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>

#include <future>
#include <memory>

namespace Velk::Test {

namespace {

// Hands each accepted socket over as a descriptor, for its own thread.
class Acceptor : public QTcpServer {
public:
    QList<qintptr> accepted;

protected:
    // Keeps Qt from wrapping the descriptor in a socket bound to this thread; the relay thread's
    // socket adopts the raw descriptor.
    void incomingConnection(qintptr descriptor) override { accepted.append(descriptor); }
};

} // namespace

DroppingProxy::DroppingProxy(quint16 targetPort, std::function<int(int connection)> budget)
    : m_targetPort(targetPort), m_budget(std::move(budget))
{
    std::promise<quint16> ready;
    auto port = ready.get_future();
    // The promise hands back the port, or 0 if listening failed; the constructor blocks at
    // port.get() until then. m_budget is called on this thread.
    m_thread = std::thread([this, ready = std::move(ready)]() mutable {
        Acceptor server;
        ready.set_value(server.listen(QHostAddress::LocalHost, 0) ? server.serverPort() : 0);
        while (!m_stop) {
            if (server.accepted.isEmpty())
                server.waitForNewConnection(20);
            while (!server.accepted.isEmpty()) {
                const qintptr descriptor = server.accepted.takeFirst();
                // The pre-increment numbers the first connection 1.
                const int allowed = m_budget(++m_connections);
                m_relays.emplace_back([this, descriptor, allowed] { relay(descriptor, allowed); });
            }
        }
        for (std::thread &relay : m_relays)
            relay.join();
    });
    m_port = port.get();
}

// Client bytes collect in line until a newline; each complete line is a command, forwarded only
// within the budget. With allowed 2, two lines pass; at the third the loop ends and both sockets
// are aborted without sending it. If upstream does not connect within 3 s, the client socket is
// dropped unanswered.
void DroppingProxy::relay(qintptr descriptor, int allowed)
{
    QTcpSocket client;
    client.setSocketDescriptor(descriptor);
    QTcpSocket upstream;
    upstream.connectToHost(QHostAddress::LocalHost, m_targetPort);
    if (!upstream.waitForConnected(3000))
        return;
    int commands = 0;
    QByteArray line;
    bool open = true;
    while (open && !m_stop) {
        bool moved = false;
        if (client.bytesAvailable() > 0 || client.waitForReadyRead(1)) {
            moved = true;
            for (char c : client.readAll()) {
                line += c;
                if (c != '\n')
                    continue;
                if (++commands > allowed) {
                    open = false;
                    break;
                }
                upstream.write(line);
                line.clear();
            }
            upstream.flush();
        }
        // When the client just sent data, upstream is checked without waiting, so a busy client
        // adds no extra 1 ms per turn.
        if (open && (upstream.bytesAvailable() > 0 || upstream.waitForReadyRead(moved ? 0 : 1))) {
            client.write(upstream.readAll());
            client.flush();
        }
        if (client.state() != QAbstractSocket::ConnectedState || upstream.state() != QAbstractSocket::ConnectedState)
            open = false;
    }
    client.abort();
    upstream.abort();
}

DroppingProxy::~DroppingProxy()
{
    m_stop = true;
    if (m_thread.joinable())
        m_thread.join();
}

} // namespace Velk::Test
