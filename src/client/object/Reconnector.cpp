#include <tarvo/Reconnector.h>

#include <tarvo/Exceptions.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <thread>
#include <utility>

#if defined(_WIN32)
#  include <winerror.h>
#else
#  include <cerrno>
#endif

namespace tarvo {

namespace {

std::uint_fast32_t seedFor(const void* self)
{
    auto now = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    auto address = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(self));
    std::uint64_t mixed = (now ^ (address << 16)) * 0x9E3779B97F4A7C15ull;
    return static_cast<std::uint_fast32_t>(mixed >> 33) | 1u;
}

void requireFiniteAndNotNegative(double value, const char* what)
{
    if (!std::isfinite(value) || value < 0)
        throw std::invalid_argument(std::string("tarvo: Reconnector policy: ") + what +
                                    " must be finite and not negative");
}

// Failures that a later try may not meet again: nobody listening yet, a
// connection cut, a peer or a network that did not answer in time, a
// resolver that could not answer now.
bool mayChange(unsigned long code)
{
    switch (code) {
#if defined(_WIN32)
    case WSAECONNREFUSED:
    case ERROR_FILE_NOT_FOUND: // no pipe of that name yet
    case ERROR_PIPE_BUSY:
    case WSAECONNRESET:
    case WSAECONNABORTED:
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
    case ERROR_PIPE_NOT_CONNECTED:
    case WSAETIMEDOUT:
    case ERROR_TIMEOUT:
    case WSAENETDOWN:
    case WSAENETUNREACH:
    case WSAEHOSTUNREACH:
    case WSATRY_AGAIN:
#else
    case ECONNREFUSED:
    case ECONNRESET:
    case ECONNABORTED:
    case EPIPE:
    case ETIMEDOUT:
    case ENETDOWN:
    case ENETUNREACH:
    case EHOSTUNREACH:
    case EAGAIN:
#endif
        return true;
    default:
        return false;
    }
}

#if defined(_WIN32)
constexpr unsigned long unknownHost = WSAEADDRNOTAVAIL;
#else
constexpr unsigned long unknownHost = EADDRNOTAVAIL;
#endif

} // namespace

Reconnector::Reconnector(XPlane& x) : Reconnector(x, Policy()) {}

Reconnector::Reconnector(XPlane& x, Policy p, Callback callback)
    : xplane(x), policy(std::move(p)), onAttempt(std::move(callback)), random(seedFor(this))
{
    // Either would make every wait nonsense, down to none at all.
    requireFiniteAndNotNegative(policy.factor, "factor");
    requireFiniteAndNotNegative(policy.jitter, "jitter");
    if (!policy.sleep)
        policy.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
}

// The endpoint is remembered first, so that a program started before the
// simulator can go on trying with ensureConnected().
void Reconnector::connectLocal(const std::string& channelName)
{
    rememberLocal(channelName);
    connectOnce();
}

void Reconnector::connectTCP(const std::string& address, unsigned short p)
{
    rememberTCP(address, p);
    connectOnce();
}

void Reconnector::rememberLocal(const std::string& channelName)
{
    kind = Kind::Local;
    where = channelName;
    port = 0;
}

void Reconnector::rememberTCP(const std::string& address, unsigned short p)
{
    kind = Kind::TCP;
    where = address;
    port = p;
}

void Reconnector::connectOnce()
{
    if (kind == Kind::Local)
        xplane.connectLocal(where);
    else
        xplane.connectTCP(where, port);
}

std::chrono::milliseconds Reconnector::delayAfter(unsigned failedTries)
{
    const double cap = static_cast<double>(std::max<std::chrono::milliseconds::rep>(policy.maxDelay.count(), 0));
    double base = static_cast<double>(std::max<std::chrono::milliseconds::rep>(policy.initialDelay.count(), 0));
    for (unsigned i = 1; i < failedTries && base < cap; ++i)
        base *= std::max(policy.factor, 1.0);
    base = std::min(base, cap);
    double jitter = std::min(std::max(policy.jitter, 0.0), 1.0);
    if (jitter > 0) {
        std::uniform_real_distribution<double> spread(1.0 - jitter, 1.0 + jitter);
        base = std::min(base * spread(random), cap);
    }
    // The largest count converts to a double just past itself, which
    // llround cannot give back.
    using Rep = std::chrono::milliseconds::rep;
    if (base >= static_cast<double>(std::numeric_limits<Rep>::max()))
        return std::chrono::milliseconds::max();
    return std::chrono::milliseconds(static_cast<Rep>(std::llround(base)));
}

bool Reconnector::worthRetrying(unsigned long code) const
{
    // No server can serve a channel without a name.
    if (kind == Kind::Local && where.empty())
        return false;
    if (mayChange(code))
        return true;
    // Only a name can be unknown now and known later; empty text or text
    // with a zero byte names nothing, ever.
    return code == unknownHost && policy.retryUnknownHost && kind == Kind::TCP && !where.empty() &&
           where.find('\0') == std::string::npos;
}

bool Reconnector::ensureConnected()
{
    if (xplane.isConnected() && !xplane.hasFailed())
        return false;
    if (kind == Kind::None)
        throw NotConnectedException();
    for (unsigned tries = 1;; ++tries) {
        xplane.disconnect();
        Attempt attempt;
        attempt.number = tries;
        try {
            connectOnce();
            attempt.connected = true;
            if (onAttempt)
                onAttempt(attempt);
            return true;
        } catch (const IOException& e) {
            attempt.errorCode = e.getErrorCode();
            attempt.message = e.what();
            bool last = (policy.maxAttempts != 0 && tries >= policy.maxAttempts) ||
                        !worthRetrying(attempt.errorCode);
            attempt.retrying = !last;
            attempt.delay = last ? std::chrono::milliseconds(0) : delayAfter(tries);
            if ((onAttempt && !onAttempt(attempt)) || last)
                throw;
        }
        policy.sleep(attempt.delay);
    }
}

} // namespace tarvo
