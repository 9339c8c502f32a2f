#include "api/hold.hpp"

#include <boost/asio/post.hpp>

namespace api {

void Hold::end(End why) {
    boost::asio::post(loop_, [self = shared_from_this(), why] {
        if (!self->held_ || self->end_ != End::None) return;
        self->end_ = why;
        self->sheddable_since_.store(0);
        if (auto waiter = self->waiter_.lock()) waiter->wake();
    });
}

Hold::Span::Span(std::shared_ptr<Hold> hold, std::shared_ptr<util::Wakeup> waiter, bool sheddable)
    : hold_(std::move(hold)) {
    if (!hold_) return;
    hold_->held_ = true;
    hold_->waiter_ = std::move(waiter);
    if (sheddable) hold_->sheddable_since_.store(steady::now().time_since_epoch().count());
    if (hold_->on_begin) hold_->on_begin();
}

Hold::Span::~Span() {
    if (!hold_) return;
    hold_->held_ = false;
    hold_->waiter_.reset();
    hold_->sheddable_since_.store(0);
    if (hold_->on_finish) hold_->on_finish();
}

}  // namespace api
