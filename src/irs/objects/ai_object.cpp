#include "irs/objects/ai_object.hpp"

#include <atomic>

namespace corvane {

namespace {
std::atomic<AIObjectId> next_object_id{0};
}

AIObject::AIObject(AIObjectType this_type, Logger* logger)
    : this_type_(this_type), logger_(logger), id_(next_object_id.fetch_add(1)) {}

AIObject::AIObject(const AIObject& other)
    : this_type_(other.this_type_), logger_(other.logger_), id_(next_object_id.fetch_add(1)) {}

AIObject& AIObject::operator=(const AIObject& other) {
    // The identifier stays: it names this object, not its content.
    this_type_ = other.this_type_;
    logger_ = other.logger_;
    return *this;
}

}  // namespace corvane
