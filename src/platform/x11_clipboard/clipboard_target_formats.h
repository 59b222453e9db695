#pragma once

#include <span>
#include <string_view>

#include "base/bytes.h"
#include "platform/x11_clipboard/selection_source.h"
#include "runtime/pasteboard.h"

namespace tandrel::platform::x11 {

// The targets that carry a clipboard type, in the order they are tried:
// the forms Qt reads and offers.
std::span<const std::string_view> targetsFor(runtime::PasteboardType type);

// A text/uri-list's first URI, without its line end; comment lines start
// with "#".
base::Bytes firstUri(const base::Bytes& list);

// The value of `type` from what the holder wrote: STRING is Latin-1 and
// becomes UTF-8; a URI list gives its first URI.
base::Bytes valueOf(runtime::PasteboardType type, const SelectionSource::Transfer& transfer);

}  // namespace tandrel::platform::x11
