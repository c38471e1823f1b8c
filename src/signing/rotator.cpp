#include "signing/rotator.h"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace mno::signing {
namespace asio = boost::asio;

namespace {

// A rotation as a coroutine of the key thread; its arguments are copies, kept
// in its frame. (Not a lambda with captures handed to co_spawn: built with
// GCC 12 that form crashed here after a few rotations, releasing the ring's
// shared_ptr once too often.)
asio::awaitable<Status> RotateOn(std::shared_ptr<KeyRing> keys, TimeSource::Duration publishDelay) {
    co_return keys->Rotate(publishDelay);
}

}  // namespace

const Error ErrRotationsBusy =
    Error::New("rotations are waiting for key generation already; try again when they are done");

std::shared_ptr<Rotator> Rotator::Make(const asio::any_io_executor& io, std::shared_ptr<KeyRing> keys,
                                       TimeSource& time, std::shared_ptr<logger::Logger> logger) {
    return std::shared_ptr<Rotator>(new Rotator(io, std::move(keys), time, std::move(logger)));
}

Rotator::Rotator(const asio::any_io_executor& io, std::shared_ptr<KeyRing> keys, TimeSource& time,
                 std::shared_ptr<logger::Logger> logger)
    : keys_(std::move(keys)),
      time_(time),
      logger_(std::move(logger)),
      strand_(asio::make_strand(io)),
      timer_(strand_) {}

Rotator::~Rotator() {
    if (pool_) {
        pool_->stop();
        pool_->join();
    }
}

asio::thread_pool* Rotator::pool() {
    std::lock_guard lock(poolMu_);
    if (stopped_) return nullptr;
    if (!pool_) pool_ = std::make_unique<asio::thread_pool>(1);
    return pool_.get();
}

void Rotator::Start(std::chrono::seconds interval) {
    if (interval.count() <= 0) return;
    asio::post(strand_, [self = shared_from_this()] {
        self->running_ = true;
        // Held weakly: the subscription must not keep the rotator alive.
        self->advanced_ = self->time_.OnAdvance([weak = std::weak_ptr<Rotator>(self)] {
            if (auto r = weak.lock()) asio::post(r->strand_, [r] { r->arm(); });
        });
        self->arm();
    });
}

void Rotator::arm() {
    if (!running_ || ticking_) return;  // a Tick running sets the timer when it is done
    const auto due = keys_->NextDue();
    if (!due) return;
    const auto now = time_.Now();
    timer_.expires_after(std::max(*due - now, TimeSource::Duration::zero()));
    timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
        if (ec) return;  // set again (an advance) or stopped
        self->tick();
    });
}

void Rotator::tick() {
    if (!running_ || ticking_) return;
    const auto due = keys_->NextDue();
    if (due && *due > time_.Now()) return arm();  // woken early
    auto* keyThread = pool();
    if (keyThread == nullptr) return;  // stopping
    ticking_ = true;
    // Weak: work the key thread drops at a stop must not keep the rotator
    // (and so the key thread) alive.
    asio::post(*keyThread, [weak = weak_from_this()] {
        const auto self = weak.lock();
        if (!self) return;
        if (auto ticked = self->keys_->Tick(); !ticked) {
            self->logger_->Errorf("signing, interval rotation, err: {}", ticked.error().Message());
        }
        asio::post(self->strand_, [self] {
            self->ticking_ = false;
            self->arm();
        });
    });
}

asio::awaitable<Status> Rotator::Rotate(TimeSource::Duration publishDelay) {
    auto* keyThread = pool();
    if (keyThread == nullptr) co_return Fail("signing, Rotate, err: the service is stopping");
    if (waiting_.fetch_add(1) >= kMaxWaitingRotations) {
        waiting_.fetch_sub(1);
        co_return Fail(ErrRotationsBusy);
    }
    struct Leave {
        std::atomic<std::size_t>& n;
        ~Leave() { n.fetch_sub(1); }
    } leave{waiting_};
    Status rotated = co_await asio::co_spawn(*keyThread, RotateOn(keys_, publishDelay), asio::use_awaitable);
    co_return rotated;
}

void Rotator::Stop() {
    asio::post(strand_, [self = shared_from_this()] {
        self->running_ = false;
        self->advanced_.reset();
        self->timer_.cancel();
    });
    asio::thread_pool* keyThread = nullptr;
    {
        std::lock_guard lock(poolMu_);
        stopped_ = true;
        keyThread = pool_.get();
    }
    if (keyThread != nullptr) {
        keyThread->stop();
        keyThread->join();
    }
}

}  // namespace mno::signing
