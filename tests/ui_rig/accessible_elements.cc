/*
 * Reads an application's accessibility elements by running a Python script on a given session bus
 * and parsing the JSON array it prints. The result is a flat list in which an element's parent is
 * an index into the same list, or -1 for none, so the focus lookup and the printed tree need the
 * list whole and in order. One-off reads start a new process and repeat until something is found
 * or time runs out; the popup watch keeps one process and takes its answers line by line. A failed
 * read gives an empty list.
 */
#include "ui_rig/accessible_elements.h"

#include <nlohmann/json.hpp>

#include <thread>

#include "support/child_process.h"
#include "support/test_environment.h"

namespace tandrel::testing {
namespace {

// A missing key or a value of another type gives an empty string, not an exception.
std::string stringField(const nlohmann::json& entry, const char* key) {
  const auto found = entry.find(key);
  return found != entry.end() && found->is_string() ? found->get_ref<const std::string&>() : std::string();
}

std::vector<AccessibleElement> parseElements(const std::string& output) {
  // The false turns exceptions off: broken output parses to a discarded value, which is no array,
  // and the result is empty.
  const auto document = nlohmann::json::parse(output, nullptr, false);
  std::vector<AccessibleElement> elements;
  if (!document.is_array()) return elements;
  for (const auto& entry : document) {
    AccessibleElement element;
    element.role = stringField(entry, "role");
    element.name = stringField(entry, "name");
    element.description = stringField(entry, "description");
    if (entry.contains("extents") && entry["extents"].is_array() && entry["extents"].size() == 4) {
      const auto& box = entry["extents"];
      element.extents = QRect(box[0].get<int>(), box[1].get<int>(), box[2].get<int>(), box[3].get<int>());
    }
    element.visible = entry.value("visible", false);
    element.showing = entry.value("showing", false);
    element.enabled = entry.value("enabled", false);
    element.focusable = entry.value("focusable", false);
    element.focused = entry.value("focused", false);
    element.checked = entry.value("checked", false);
    // Stays unset without a number, so a real value of 0 can be told from none.
    if (const auto value = entry.find("value"); value != entry.end() && value->is_number())
      element.value = value->get<double>();
    element.text = stringField(entry, "text");
    element.parent = entry.value("parent", -1);
    elements.push_back(std::move(element));
  }
  return elements;
}

std::vector<AccessibleElement> readOnce(const std::string& busAddress, const std::string& applicationName,
                                        bool everything) {
  std::string output;
  // Both arguments pass through a shell and are quoted for it. A read that hangs is ended after 20
  // s, and its exit code, not zero, makes the result empty.
  const std::string command = "DBUS_SESSION_BUS_ADDRESS=" + shellQuoted(busAddress) + " timeout 20 /usr/bin/python3 " +
                              TANDREL_ATSPI_ELEMENTS_SCRIPT + (everything ? " --all " : " ") +
                              shellQuoted(applicationName) + " 2>/dev/null";
  if (runShell(command, &output) != 0) return {};
  return parseElements(output);
}

std::vector<AccessibleElement> readUntilSome(const std::string& busAddress, const std::string& applicationName,
                                             std::chrono::milliseconds limit, bool everything) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto elements = readOnce(busAddress, applicationName, everything);
    // Checked after the read, so a limit of zero still reads once; a read under way is not cut
    // short, so the call can outlast the limit.
    if (!elements.empty() || std::chrono::steady_clock::now() >= deadline) return elements;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

}  // namespace

std::vector<AccessibleElement> accessibleElements(const std::string& busAddress, const std::string& applicationName,
                                                  std::chrono::milliseconds limit) {
  return readUntilSome(busAddress, applicationName, limit, false);
}

std::vector<AccessibleElement> everyAccessibleElement(const std::string& busAddress,
                                                      const std::string& applicationName,
                                                      std::chrono::milliseconds limit) {
  return readUntilSome(busAddress, applicationName, limit, true);
}

std::optional<AccessibleElement> findAccessible(const std::vector<AccessibleElement>& elements,
                                                const std::string& role, const std::string& name) {
  for (const auto& element : elements)
    if (element.role == role && element.name == name) return element;
  return std::nullopt;
}

std::optional<AccessibleElement> focusedAccessible(const std::vector<AccessibleElement>& elements) {
  // A widget whose focus proxy has the focus reports it too, and comes first,
  // so the innermost is the one. A list's current row and a tab bar's current
  // tab say they are focused whatever their holder says: believed only while
  // it has the focus.
  std::optional<AccessibleElement> found;
  for (const auto& element : elements) {
    if (!element.focused) continue;
    const AccessibleElement* holder =
        element.parent >= 0 ? &elements[static_cast<std::size_t>(element.parent)] : nullptr;
    // A focused row in a focusable list that lacks the focus is skipped; the same row in a panel
    // that cannot take focus counts. Later entries replace earlier ones.
    if (holder == nullptr || holder->focused || !holder->focusable) found = element;
  }
  return found;
}

std::string describeAccessible(const std::vector<AccessibleElement>& elements) {
  std::vector<int> depth(elements.size(), 0);
  std::string all;
  for (std::size_t i = 0; i < elements.size(); ++i) {
    const auto& element = elements[i];
    // Needs each parent to come before its children: a root has depth 0, its child 1, and that
    // child's child 2, indented by four spaces.
    if (element.parent >= 0) depth[i] = depth[static_cast<std::size_t>(element.parent)] + 1;
    all += std::string(static_cast<std::size_t>(depth[i]) * 2, ' ') + element.role + ": " + element.name;
    if (!element.description.empty()) all += " [" + element.description + "]";
    if (element.value) all += " value " + std::to_string(*element.value);
    if (!element.visible) all += " (invisible)";
    if (element.focused) all += " (focused)";
    all += "\n";
  }
  return all;
}

AccessiblePopupWatch::AccessiblePopupWatch(const std::string& busAddress, const std::string& applicationName,
                                           std::chrono::seconds limit)
    : process_(std::make_unique<ChildProcess>(
          std::vector<std::string>{"/usr/bin/env", "DBUS_SESSION_BUS_ADDRESS=" + busAddress, "/usr/bin/python3",
                                   TANDREL_ATSPI_ELEMENTS_SCRIPT, "--popup", applicationName,
                                   std::to_string(limit.count())},
          ChildProcess::Options{true, ""})),
      limit_(limit) {
  // Waits for the process to say it is listening, so a popup opened after construction is not
  // missed.
  listening_ = process_->started() && process_->waitForLine("listening", std::chrono::seconds(15));
}

AccessiblePopupWatch::~AccessiblePopupWatch() = default;

std::vector<AccessibleElement> AccessiblePopupWatch::elements() {
  // Only a line starting with a bracket is an answer. The extra 5 s lets one given right at the
  // process's own limit arrive.
  const auto line = process_->waitFor([](const std::string& text) { return text.rfind('[', 0) == 0; },
                                      limit_ + std::chrono::seconds(5), read_);
  if (!line) return {};
  // Lines up to here count as read; otherwise elementsAgain would return the same answer.
  read_ = process_->lines().size();
  return parseElements(*line);
}

std::vector<AccessibleElement> AccessiblePopupWatch::elementsAgain() {
  // An answer still unread would be taken for the reply, so elements() comes first.
  process_->send("again");
  return elements();
}

}  // namespace tandrel::testing
