// SPDX-License-Identifier: MIT
/// @file Reconnector.h
/// @brief tarvo::Reconnector, which keeps a connection object connected.
#pragma once

#include "Export.h"
#include "XPlane.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <random>
#include <string>

namespace tarvo {

/// Extension: keeps a connection object connected for a long-running program
/// through simulator restarts. It connects the object itself, remembers the
/// endpoint (local channel and name, or TCP host and port), and after a
/// transport failure disconnects and connects again, waiting between tries
/// with capped exponential back-off and jitter. Every connect registers the
/// object's registered batches again, as any connect does. Only failures
/// that a later try can change are retried: a refused, reset or timed-out
/// connection, an unreachable network, a resolver that could not answer, and
/// a host name that names no host when the policy says so. Any other
/// IOException, among them an endpoint that cannot work (a channel name that
/// is empty or too long for the system, host text that names nothing), and a
/// ProtocolException pass out at once.
///
/// The object stays the caller's and must outlive the helper; use both from
/// one thread at a time, like the object.
class TARVO_API Reconnector {
public:
    /// How long to wait between tries, and how many to make.
    struct Policy {
        /// The wait after the first failed try; each later one is factor
        /// times longer, never longer than maxDelay.
        std::chrono::milliseconds initialDelay{500};
        /// The longest wait.
        std::chrono::milliseconds maxDelay{30000};
        /// How much longer each wait is than the one before; below 1 counts
        /// as 1. Must be finite and not negative.
        double factor = 2.0;
        /// Each wait is varied at random by up to this fraction either way
        /// (still capped), so that many clients do not all come back at once;
        /// above 1 counts as 1. Must be finite and not negative.
        double jitter = 0.2;
        /// Tries per ensureConnected() before the last failure is thrown; 0
        /// for no limit.
        unsigned maxAttempts = 0;
        /// Also retry a host name that names no host (EADDRNOTAVAIL, Windows
        /// WSAEADDRNOTAVAIL), for a name that a local name service may only
        /// learn later. Host text that names nothing, such as an empty one,
        /// is never retried.
        bool retryUnknownHost = false;
        /// How the helper waits; by default the calling thread sleeps. A
        /// program that must stay responsive waits its own way.
        std::function<void(std::chrono::milliseconds)> sleep;
    };

    /// One try to connect, as the callback sees it.
    struct Attempt {
        unsigned number = 0;              ///< 1 for the first try after a failure
        bool connected = false;           ///< this try connected
        unsigned long errorCode = 0;      ///< the transport's code when it did not
        std::string message;              ///< and the failure's message
        std::chrono::milliseconds delay{0}; ///< the wait before the next try; 0 once connected
        /// Another try follows unless the callback gives up; false once
        /// connected and when the failure is about to be thrown.
        bool retrying = false;
    };
    /// Called after every try. Returning false gives up: ensureConnected()
    /// then throws the try's failure.
    using Callback = std::function<bool(const Attempt&)>;

    /// A helper for @p xplane with the default policy and no callback.
    /// Connects nothing yet.
    explicit Reconnector(XPlane& xplane);
    /// A helper for @p xplane with @p policy, calling @p onAttempt after each
    /// try. Throws `std::invalid_argument` for a factor or a jitter that is
    /// negative or not finite.
    Reconnector(XPlane& xplane, Policy policy, Callback onAttempt = Callback());

    /// Connect the object now, as XPlane's functions of the same names do
    /// (their exceptions pass out, nothing is retried), and remember where.
    void connectLocal(const std::string& channelName = XPlane::defaultChannel);
    /// As connectLocal(), over TCP.
    void connectTCP(const std::string& address, unsigned short port = XPlane::defaultTCPPort);
    /// Only remember where, for an object connected there by other means.
    /// Never throws but `std::bad_alloc`.
    void rememberLocal(const std::string& channelName = XPlane::defaultChannel);
    /// As rememberLocal(), for TCP.
    void rememberTCP(const std::string& address, unsigned short port = XPlane::defaultTCPPort);

    /// Returns false at once while the object is connected and its stream
    /// healthy. Otherwise disconnects it and tries to connect to the
    /// remembered endpoint until one try succeeds (true), the callback gives
    /// up, maxAttempts tries failed or a try failed in a way no later try can
    /// change (the last IOException is thrown). A ProtocolException from
    /// registering batches again passes out untried.
    /// NotConnectedException when nothing was connected through the helper.
    bool ensureConnected();

    /// The wait before try n + 1 after n failed tries, jitter included.
    std::chrono::milliseconds delayAfter(unsigned failedTries);

    /// The connection object the helper keeps connected.
    XPlane& getXPlane() const { return xplane; }

    /// @cond INTERNAL
private:
    enum class Kind { None, Local, TCP };

    void connectOnce();
    bool worthRetrying(unsigned long errorCode) const;

    XPlane& xplane;
    Policy policy;
    Callback onAttempt;
    Kind kind = Kind::None;
    std::string where; // channel name or host
    unsigned short port = 0;
    std::minstd_rand random;
    /// @endcond
};

} // namespace tarvo
