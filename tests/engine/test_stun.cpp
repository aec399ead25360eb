// StrmFindExternalAddressIP4 against a real STUN server (Debian's coturn) and against a tiny
// responder that answers with each kind of broken reply. Runs only in the sandbox, each test in
// a network namespace of its own.

#include "Strm.h"
#include "nettest.h"
#include "stun.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// Handed to posix_spawnp so that turnserver runs with the test process's own environment.
extern char** environ;

using NetTest::boundLoopback;
using NetTest::LogCapture;
using NetTest::loopback4;

namespace {

using Bytes = std::vector<uint8_t>;
using TransactionId = std::array<uint8_t, kStunTransactionIdBytes>;

// Appends in network byte order, high byte first, so 0x1234 becomes 0x12 then 0x34.
void put16(Bytes& out, uint16_t value)
{
    out.push_back(static_cast<uint8_t>(value >> 8));
    out.push_back(static_cast<uint8_t>(value));
}

// Built from two put16 calls, so it is big-endian too: 0x01020304 appends 01 02 03 04.
void put32(Bytes& out, uint32_t value)
{
    put16(out, static_cast<uint16_t>(value >> 16));
    put16(out, static_cast<uint16_t>(value));
}

// An attribute with its value padded to a multiple of 4.
Bytes attribute(uint16_t type, const Bytes& value, int declaredLength = -1)
{
    Bytes out;
    put16(out, type);
    // A non-negative declaredLength replaces the true length, so a test can write a header that
    // claims more bytes than follow, such as 8 value bytes declared as 12.
    put16(out, static_cast<uint16_t>(declaredLength >= 0 ? declaredLength : value.size()));
    out.insert(out.end(), value.begin(), value.end());
    // The padding is not counted in the length field: a 5-byte value gets 3 zero bytes, which
    // makes a 12-byte attribute whose header says 5.
    while (out.size() % 4 != 0) {
        out.push_back(0);
    }
    return out;
}

// Encodes the address as STUN encodes XOR-MAPPED-ADDRESS: a zero byte, the family, port 50000
// XORed with the high 16 bits of the magic cookie, then the address XORed with the whole cookie.
// The value is 8 bytes, so the attribute is 12. family and type let a case forge another family or
// another attribute number.
Bytes xorMapped(const char* ipv4, uint8_t family = 1, uint16_t type = 0x0020)
{
    in_addr address;
    inet_pton(AF_INET, ipv4, &address);
    Bytes value = {0, family};
    put16(value, 50000 ^ (kStunMagicCookie >> 16));
    // inet_pton yields network order, so ntohl brings the address to host order before the XOR,
    // and put32 writes it back big-endian.
    put32(value, ntohl(address.s_addr) ^ kStunMagicCookie);
    return attribute(type, value);
}

// A response header plus attributes. Every field defaults to a well-formed binding success, so
// each case changes only the part it breaks.
struct Reply
{
    uint16_t type = 0x0101;
    uint32_t cookie = kStunMagicCookie;
    bool sameTransaction = true;
    std::vector<Bytes> attributes;

    // The length field counts only the attributes, not the header. The id is the request's own
    // unless sameTransaction is false.
    Bytes build(const TransactionId& id) const
    {
        Bytes body;
        for (const Bytes& a : attributes) {
            body.insert(body.end(), a.begin(), a.end());
        }
        Bytes out;
        put16(out, type);
        put16(out, static_cast<uint16_t>(body.size()));
        put32(out, cookie);
        for (uint8_t b : id) {
            // XOR with the nonzero 0x5A changes every byte, so the id can never equal the
            // request's.
            out.push_back(sameTransaction ? b : static_cast<uint8_t>(b ^ 0x5A));
        }
        out.insert(out.end(), body.begin(), body.end());
        return out;
    }
};

// Returns the address in network byte order, the order the tests compare the query's out-parameter
// against.
uint32_t ipv4(const char* text)
{
    in_addr address;
    inet_pton(AF_INET, text, &address);
    return address.s_addr;
}

// Waits for one binding request on its socket and answers it with the datagrams of `plan`, each
// from the server's socket or from a stranger's.
class Responder
{
public:
    // One planned reply. build gets the transaction id read from the request, so the reply can
    // echo it or alter it.
    struct Datagram
    {
        std::function<Bytes(const TransactionId&)> build;
        bool fromStranger = false;
    };

    // Both sockets are bound before the thread starts. port() is therefore usable at once, and a
    // request that arrives before run() polls still waits in the socket.
    explicit Responder(std::vector<Datagram> plan) : m_Plan(std::move(plan))
    {
        m_Server = boundLoopback(SOCK_DGRAM);
        m_Stranger = boundLoopback(SOCK_DGRAM);
        m_Thread = std::thread([this] { run(); });
    }
    // Joins before closing, so run() never uses a closed socket. The join waits at most for the 2
    // s poll plus the sends.
    ~Responder()
    {
        m_Thread.join();
        close(m_Server);
        close(m_Stranger);
    }

    unsigned short port() const { return NetTest::localPort(m_Server); }
    // The request as it arrived; valid once the query returned.
    const Bytes& request() const { return m_Request; }

private:
    void run()
    {
        SocketPollEntry entry = {m_Server, kPollReadNormal, 0};
        // Gives up after 2 s without a request and sends nothing; the query's own result then
        // decides the case.
        if (pollSockets(&entry, 1, 2000) != 1) {
            return;
        }
        // 64 bytes holds a bare header. A longer request would be cut to 64 bytes and then fail
        // the header-size assertion in the test.
        uint8_t buffer[64];
        sockaddr_storage client;
        socklen_t clientLen = sizeof(client);
        const ssize_t got = recvfrom(m_Server, buffer, sizeof(buffer), 0,
                                     reinterpret_cast<sockaddr*>(&client), &clientLen);
        if (got <= 0) {
            return;
        }
        m_Request.assign(buffer, buffer + got);
        TransactionId id{};
        if (got >= kStunHeaderBytes) {
            std::copy(buffer + 8, buffer + kStunHeaderBytes, id.begin());
        }
        // Replies go out in plan order to the address the request came from. The stranger socket
        // has a port of its own, so its datagram shows whether the client checks the sender. An
        // empty plan sends nothing, which gives the silence case.
        for (const Datagram& datagram : m_Plan) {
            const Bytes reply = datagram.build(id);
            sendto(datagram.fromStranger ? m_Stranger : m_Server, reply.data(), reply.size(), 0,
                   reinterpret_cast<const sockaddr*>(&client), clientLen);
        }
    }

    std::vector<Datagram> m_Plan;
    SOCKET m_Server;
    SOCKET m_Stranger;
    Bytes m_Request;
    std::thread m_Thread;
};

// Copies the Reply into the closure, so later changes to the local Reply don't alter the plan.
Responder::Datagram answer(const Reply& reply)
{
    return {[reply](const TransactionId& id) { return reply.build(id); }, false};
}

class StunTest : public ::testing::Test
{
protected:
    // Done before any socket is made, so every socket the test opens lives in the fresh namespace.
    void SetUp() override { NETTEST_ENTER_OWN_NETWORK(); }
};

struct ReplyCase
{
    const char* name;
    std::vector<Responder::Datagram> plan;
    // The value the query must return. As the cases use them: -3 for header faults, -4 for a wrong
    // message type, -5 for a bad attribute, -6 for no usable address, -2 for no reply, 0 for
    // success.
    int status;
    const char* address; // mapped address expected on success
    const char* logged;  // a log line the case must leave
};

TEST_F(StunTest, EveryBrokenReplyEndsWithItsOwnError)
{
    Reply good;
    good.attributes = {xorMapped("198.51.100.7")};
    Reply truncated = good;
    Reply badCookie = good;
    // A cookie other than kStunMagicCookie; the expected log line shows it in hex.
    badCookie.cookie = 0x2112A443;
    Reply otherTransaction = good;
    otherTransaction.sameTransaction = false;
    Reply errorResponse = good;
    errorResponse.type = 0x0111;
    Reply pastTheEnd;
    // The attribute header claims 12 value bytes, but only 8 follow before the message ends.
    pastTheEnd.attributes = {attribute(0x0020, {0, 1, 0, 0, 1, 2, 3, 4}, 12)};
    Reply longAddress;
    // The right type, but a 12-byte value where the IPv4 form has 8.
    longAddress.attributes = {attribute(0x0020, Bytes(12, 0))};
    Reply ipv6Family;
    ipv6Family.attributes = {xorMapped("198.51.100.7", 2)};
    Reply noAddress;
    // The same port and address written without the XOR, under attribute type 0x0001, which the
    // query must not take in place of XOR-MAPPED-ADDRESS.
    noAddress.attributes = {attribute(0x0001, {0, 1, 0xC3, 0x50, 198, 51, 100, 7})};
    Reply oddAttributeFirst;
    // The 5-byte value is padded to 8, so the parser must step over the padding to reach the
    // address that follows.
    oddAttributeFirst.attributes = {attribute(0x8022, {'q', 'u', 'e', 'n', 't'}),
                                    xorMapped("198.51.100.7")};
    Reply oldNumber;
    // The same address under type number 0x8020, which the query accepts as well.
    oldNumber.attributes = {xorMapped("198.51.100.7", 1, 0x8020)};
    Reply stranger;
    // A different address, so a reply taken from the stranger would show up as a wrong result.
    stranger.attributes = {xorMapped("203.0.113.66")};
    // Larger than the 1024-byte receive buffer, with a valid address in its first bytes: cut
    // short it would parse, so it must be dropped.
    Reply oversized;
    // Its address differs from the good reply's, so parsing the cut-short datagram would also fail
    // the address check.
    oversized.attributes = {xorMapped("203.0.113.77"), attribute(0x8022, Bytes(1100, 'p'))};

    const std::vector<ReplyCase> cases = {
        {"19 bytes",
         {{[&](const TransactionId& id) {
             Bytes b = truncated.build(id);
             // Keeps only 19 bytes, so the message must be rejected as truncated.
             b.resize(19);
             return b;
         }}},
         -3,
         nullptr,
         "STUN message truncated: 19"},
        {"bad cookie", {answer(badCookie)}, -3, nullptr, "Bad STUN cookie value: 2112a443"},
        {"other transaction",
         {answer(otherTransaction)},
         -3,
         nullptr,
         "STUN transaction ID mismatch"},
        {"error response", {answer(errorResponse)}, -4, nullptr, "STUN message type mismatch: 111"},
        {"attribute past the end",
         {answer(pastTheEnd)},
         -5,
         nullptr,
         "STUN attribute out of bounds: 12"},
        {"address length 12",
         {answer(longAddress)},
         -5,
         nullptr,
         "STUN address length mismatch: 12"},
        {"family 2", {answer(ipv6Family)}, -5, nullptr, "STUN address family mismatch: 2"},
        {"no XOR-MAPPED-ADDRESS",
         {answer(noAddress)},
         -6,
         nullptr,
         "No XOR mapped address found in STUN response!"},
        {"5-byte attribute first", {answer(oddAttributeFirst)}, 0, "198.51.100.7", nullptr},
        {"0x8020", {answer(oldNumber)}, 0, "198.51.100.7", nullptr},
        {"stranger first",
         {{[&](const TransactionId& id) { return stranger.build(id); }, true}, answer(good)},
         0,
         "198.51.100.7",
         "Ignored 1 datagrams not sent by the STUN server"},
        {"oversized first",
         {answer(oversized), answer(good)},
         0,
         "198.51.100.7",
         "Dropped oversized UDP datagram"},
        {"silence", {}, -2, nullptr, "No response from STUN server"},
    };

    // Gathers every case's transaction id; a repeat among the 13 queries fails the test.
    std::set<TransactionId> transactions;
    for (const ReplyCase& c : cases) {
        LogCapture log;
        // A fresh Responder for each case gives new ports, and its destructor joins its thread
        // before the next case starts.
        Responder responder(c.plan);
        unsigned int address = 0;
        EXPECT_EQ(StrmFindExternalAddressIP4("127.0.0.1", responder.port(), &address), c.status)
            << c.name << "\n"
            << LogCapture::all();
        if (c.address != nullptr) {
            EXPECT_EQ(address, ipv4(c.address)) << c.name;
        }
        if (c.logged != nullptr) {
            EXPECT_TRUE(LogCapture::contains(c.logged)) << c.name << "\n" << LogCapture::all();
        }

        // Every query asks with a binding request of its own, unpredictable id.
        Bytes expectedHead;
        put16(expectedHead, 0x0001);
        put16(expectedHead, 0);
        put32(expectedHead, kStunMagicCookie);
        const Bytes& request = responder.request();
        // ASSERT ends the whole test here, because the copy below takes every byte after the first
        // eight and needs exactly the header's size.
        ASSERT_EQ(request.size(), static_cast<size_t>(kStunHeaderBytes)) << c.name;
        EXPECT_TRUE(std::equal(expectedHead.begin(), expectedHead.end(), request.begin()));
        TransactionId id;
        std::copy(request.begin() + 8, request.end(), id.begin());
        EXPECT_TRUE(transactions.insert(id).second) << c.name << ": transaction id repeated";
    }
}

TEST_F(StunTest, UnresolvableServerIsReported)
{
    LogCapture log;
    unsigned int address = 0;
    // Names under the .invalid top-level domain never resolve.
    EXPECT_NE(StrmFindExternalAddressIP4("stun.invalid", 3478, &address), 0);
    EXPECT_TRUE(LogCapture::contains("Failed to resolve STUN server: ")) << LogCapture::all();
}

// A failure that is not a socket's reports its own code, not whatever socket error the thread
// happened to leave behind earlier.
TEST_F(StunTest, NoTransactionIdIsReportedWithoutAStaleSocketError)
{
    LogCapture log;
    // A random source that always fails makes the query stop at generating the transaction id, so
    // nothing needs to listen on port 3478.
    stunSetRandomSourceForTesting([](void*, size_t) { return false; });
    NetSetLastSocketError(EADDRINUSE); // left by some earlier, unrelated call
    unsigned int address = 0;
    const int result = StrmFindExternalAddressIP4("127.0.0.1", 3478, &address);
    // Reset right after the call, so later tests get the normal random source even if an
    // expectation below fails.
    stunSetRandomSourceForTesting(nullptr);
    EXPECT_EQ(result, -1);
    EXPECT_TRUE(LogCapture::contains("Failed to generate a STUN transaction ID: -1\n"))
        << LogCapture::all();
}

// coturn, run as a stand-alone STUN server on loopback for one test.
class Coturn
{
public:
    bool start(unsigned short port, std::string* why)
    {
        // mkdtemp replaces the six X's in place, so afterwards dir names the directory it created.
        char dir[] = "/tmp/halvex-coturn-XXXXXX";
        if (mkdtemp(dir) == nullptr) {
            *why = "mkdtemp failed";
            return false;
        }
        m_Dir = dir;
        const std::string portText = std::to_string(port);
        const std::string pidFile = m_Dir + "/turnserver.pid";
        const std::string userDb = m_Dir + "/turndb";
        const std::vector<std::string> args = {
            "turnserver", "-n",       "--listening-ip", "127.0.0.1",   "--listening-port",
            portText,     "--no-tls", "--no-dtls",      "--stun-only", "--no-cli",
            "--log-file", "stdout",   "--simple-log",   "--pidfile",   pidFile,
            "--userdb",   userDb,
        };
        // argv points into the strings of args, which outlive the posix_spawnp call.
        std::vector<char*> argv;
        for (const std::string& a : args) {
            argv.push_back(const_cast<char*>(a.c_str()));
        }
        argv.push_back(nullptr);

        m_Log = m_Dir + "/turnserver.log";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // In the child, fd 1 becomes the log file and fd 2 a copy of it, so both outputs land in
        // the one file that log() reads back.
        posix_spawn_file_actions_addopen(&actions, 1, m_Log.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        const int error =
            posix_spawnp(&m_Pid, "turnserver", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        // posix_spawnp returns the error number instead of setting errno, hence strerror(error).
        if (error != 0) {
            // -1 keeps the destructor from signalling a pid that was never started.
            m_Pid = -1;
            *why =
                std::string("turnserver could not be started (scripts/setup installs coturn): ") +
                strerror(error);
            return false;
        }
        return true;
    }

    // Until it answers a binding request, for at most 5 s.
    bool waitReady(unsigned short port)
    {
        const SOCKET s = boundLoopback(SOCK_DGRAM);
        const sockaddr_storage server = loopback4(port);
        // A binding request with a fixed transaction id whose first byte is 7. Any answer counts
        // as ready; it is not parsed.
        uint8_t request[kStunHeaderBytes] = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42, 7};
        bool ready = false;
        // 50 tries of 100 ms each make the 5 s. The loop also stops once the server process has
        // exited.
        for (int attempt = 0; attempt < 50 && !ready && running(); attempt++) {
            sendto(s, request, sizeof(request), 0, reinterpret_cast<const sockaddr*>(&server),
                   sizeof(sockaddr_in));
            SocketPollEntry entry = {s, kPollReadNormal, 0};
            ready = pollSockets(&entry, 1, 100) == 1;
        }
        close(s);
        return ready;
    }

    std::string log() const
    {
        std::ifstream in(m_Log);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    ~Coturn()
    {
        // SIGTERM first, then SIGKILL only if the process has not exited within 2 s.
        if (m_Pid > 0) {
            kill(m_Pid, SIGTERM);
            if (!reaped(2000)) {
                kill(m_Pid, SIGKILL);
                reaped(2000);
            }
        }
        // The files are removed first, because rmdir only removes an empty directory.
        if (!m_Dir.empty()) {
            std::remove((m_Dir + "/turnserver.pid").c_str());
            std::remove((m_Dir + "/turndb").c_str());
            std::remove(m_Log.c_str());
            rmdir(m_Dir.c_str());
        }
    }

private:
    // waitpid with WNOHANG returns 0 while the child still runs. Once the child has exited, it
    // reaps it and returns nonzero.
    bool running() { return waitpid(m_Pid, nullptr, WNOHANG) == 0; }
    // Checks every 20 ms, so 2000 ms means at most 100 checks.
    bool reaped(int ms)
    {
        for (int waited = 0; waited < ms; waited += 20) {
            if (waitpid(m_Pid, nullptr, WNOHANG) != 0) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    pid_t m_Pid = -1;
    std::string m_Dir;
    std::string m_Log;
};

TEST_F(StunTest, CoturnSeesTheClientAtItsLoopbackAddress)
{
    // In a namespace of its own every port is free; take one the system hands out anyway.
    const SOCKET probe = boundLoopback(SOCK_DGRAM);
    const unsigned short port = NetTest::localPort(probe);
    // Closed so that coturn can bind the same port.
    close(probe);

    Coturn coturn;
    std::string why;
    ASSERT_TRUE(coturn.start(port, &why)) << why;
    ASSERT_TRUE(coturn.waitReady(port)) << "turnserver did not answer:\n" << coturn.log();

    LogCapture log;
    unsigned int address = 0;
    ASSERT_EQ(StrmFindExternalAddressIP4("127.0.0.1", port, &address), 0)
        << LogCapture::all() << coturn.log();
    // The client's request leaves from loopback, so the mapped address that coturn reports is
    // 127.0.0.1.
    EXPECT_EQ(address, ipv4("127.0.0.1"));
}

} // namespace
