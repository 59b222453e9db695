#include "ui_rig/accessible_elements.h"

#include <nlohmann/json.hpp>

#include <thread>

#include "support/test_environment.h"

namespace tandrel::testing {
namespace {

std::vector<AccessibleElement> readOnce(const std::string& busAddress, const std::string& applicationName) {
  std::string output;
  const std::string command = "DBUS_SESSION_BUS_ADDRESS='" + busAddress + "' timeout 20 /usr/bin/python3 " +
                              TANDREL_ATSPI_ELEMENTS_SCRIPT + " '" + applicationName + "' 2>/dev/null";
  if (runShell(command, &output) != 0) return {};
  const auto document = nlohmann::json::parse(output, nullptr, false);
  std::vector<AccessibleElement> elements;
  if (!document.is_array()) return elements;
  for (const auto& entry : document) {
    AccessibleElement element;
    element.role = entry.value("role", "");
    element.name = entry.value("name", "");
    element.description = entry.value("description", "");
    if (entry.contains("extents") && entry["extents"].is_array() && entry["extents"].size() == 4) {
      const auto& box = entry["extents"];
      element.extents = QRect(box[0].get<int>(), box[1].get<int>(), box[2].get<int>(), box[3].get<int>());
    }
    element.showing = entry.value("showing", false);
    element.enabled = entry.value("enabled", false);
    element.parent = entry.value("parent", -1);
    elements.push_back(std::move(element));
  }
  return elements;
}

}  // namespace

std::vector<AccessibleElement> accessibleElements(const std::string& busAddress, const std::string& applicationName,
                                                  std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto elements = readOnce(busAddress, applicationName);
    if (!elements.empty() || std::chrono::steady_clock::now() >= deadline) return elements;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

std::optional<AccessibleElement> findAccessible(const std::vector<AccessibleElement>& elements,
                                                const std::string& role, const std::string& name) {
  for (const auto& element : elements)
    if (element.role == role && element.name == name) return element;
  return std::nullopt;
}

}  // namespace tandrel::testing
