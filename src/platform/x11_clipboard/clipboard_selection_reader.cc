#include "platform/x11_clipboard/clipboard_selection_reader.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "base/log.h"
#include "platform/x11_clipboard/clipboard_target_formats.h"

namespace tandrel::platform::x11 {
namespace {

using runtime::PasteboardType;
using Status = SelectionSource::Transfer::Status;

constexpr base::Logger kLog("clipboard");

}  // namespace

struct ClipboardSelectionReader::State {
  State(std::unique_ptr<SelectionSource> source, base::Executor& completions)
      : completions(completions), source(std::move(source)) {}

  // What the reads that joined the one under way want, and their answers.
  struct Joined {
    std::vector<PasteboardType> wanted;
    std::vector<Completion> completions;
  };

  // Joins the read under way. False when none ran: this one starts it.
  // A reader that is gone starts nothing.
  bool join(const std::vector<PasteboardType>& types, Completion completion) {
    std::lock_guard lock(mutex);
    if (closed) return true;
    const bool running = joined.has_value();
    if (!running) joined.emplace();
    for (auto type : types) {
      if (std::find(joined->wanted.begin(), joined->wanted.end(), type) == joined->wanted.end()) {
        joined->wanted.push_back(type);
      }
    }
    joined->completions.push_back(std::move(completion));
    return running;
  }

  // The next wanted type not read yet. When there is none (or `finish`),
  // the read ends here, under the same lock, so no read joins it after its
  // result was handed out.
  std::optional<PasteboardType> nextOrFinish(const std::set<PasteboardType>& done,
                                             const std::shared_ptr<runtime::PasteboardReading>& result,
                                             bool finish) {
    std::lock_guard lock(mutex);
    if (!finish) {
      for (auto type : joined->wanted) {
        if (!done.contains(type)) return type;
      }
    }
    auto completions = std::move(joined->completions);
    joined.reset();
    if (closed) return std::nullopt;
    std::shared_ptr<const runtime::PasteboardReading> shared = result;
    for (auto& completion : completions) {
      this->completions.post([completion = std::move(completion), shared] { completion(shared); });
    }
    return std::nullopt;
  }

  // Worker only: one read of the selection for every read that joins it.
  void run() {
    auto result = std::make_shared<runtime::PasteboardReading>();
    const auto owner = source->owner();
    std::vector<std::string> offered;
    bool gaveUp = owner && owner == silentOwner;
    if (owner && !gaveUp) {
      auto targets = source->targets();
      gaveUp = targets.gaveUp;
      offered = std::move(targets.names);
    }
    std::set<PasteboardType> done;
    while (owner && !gaveUp) {
      const auto type = nextOrFinish(done, result, false);
      if (!type) return;
      done.insert(*type);
      gaveUp = !readType(*type, offered, *result);
    }
    if (gaveUp) {
      if (owner != silentOwner) {
        kLog.notice("The application holding the clipboard stopped answering; it reads as empty until the "
                    "clipboard changes.");
      }
      silentOwner = owner;
      result->values.clear();
      result->ownerGaveNoAnswer = true;
    }
    nextOrFinish(done, result, true);
  }

  // Reads `type` in the first offered form that converts; false when the
  // holder stopped answering.
  bool readType(PasteboardType type, const std::vector<std::string>& offered, runtime::PasteboardReading& result) {
    for (std::string_view target : targetsFor(type)) {
      if (std::find(offered.begin(), offered.end(), target) == offered.end()) continue;
      auto transfer = source->transfer(std::string(target), runtime::pasteboardReadLimit(type));
      switch (transfer.status) {
        case Status::gaveUp:
          return false;
        case Status::refused:
          continue;
        case Status::oversized:
          result.values[type] = runtime::PasteboardValue{{}, transfer.size};
          return true;
        case Status::converted: {
          base::Bytes value = valueOf(type, transfer);
          const std::size_t size = value.size();
          result.values[type] = runtime::PasteboardValue{std::move(value), size};
          return true;
        }
      }
    }
    return true;
  }

  base::Executor& completions;
  std::mutex mutex;
  bool closed = false;            // guarded by mutex
  std::optional<Joined> joined;   // guarded by mutex: the read under way
  // Worker only.
  std::unique_ptr<SelectionSource> source;
  std::optional<SelectionSource::Owner> silentOwner;
};

ClipboardSelectionReader::ClipboardSelectionReader(std::unique_ptr<SelectionSource> source,
                                                   std::shared_ptr<base::Executor> worker,
                                                   base::Executor& completions)
    : state_(std::make_shared<State>(std::move(source), completions)), worker_(std::move(worker)) {}

ClipboardSelectionReader::~ClipboardSelectionReader() {
  std::lock_guard lock(state_->mutex);
  state_->closed = true;
}

void ClipboardSelectionReader::read(std::vector<PasteboardType> types, Completion completion) {
  if (state_->join(types, std::move(completion))) return;
  worker_->post([state = state_] { state->run(); });
}

}  // namespace tandrel::platform::x11
