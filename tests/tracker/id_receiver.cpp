#include "tests/tracker/id_receiver.h"

#include <nlohmann/json.hpp>

namespace tessavine_test {

using tessavine_loopback::LoopbackRequest;
using tessavine_loopback::LoopbackResponse;

IdReceiver::IdReceiver(std::chrono::milliseconds delay)
    : server_([this, delay](const LoopbackRequest& request) {
          const auto arrived = Clock::now();
          const auto document = nlohmann::json::parse(request.body, nullptr, false);
          const auto id =
              document.is_object()
                  ? document.value(nlohmann::json::json_pointer("/body_data/eventData/goal/customAttributes/id"),
                                   std::string("?"))
                  : std::string("?");
          {
              std::lock_guard<std::mutex> lock(mutex_);
              received_[id].push_back(arrived);
          }
          // A connection per request: a kept one the server lets go while
          // the next request is on its way makes libcurl send that request
          // again, which would read here as the plug-in sending it twice.
          LoopbackResponse response;
          response.delay = delay;
          return response;
      }) {}

std::map<std::string, std::vector<IdReceiver::Clock::time_point>> IdReceiver::received() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
}

std::map<std::string, int> IdReceiver::arrivals() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::map<std::string, int> counts;
    for (const auto& [id, times] : received_) counts[id] = static_cast<int>(times.size());
    return counts;
}

}  // namespace tessavine_test
