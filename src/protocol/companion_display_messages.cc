/*
 * Converts the display catalog records to and from JSON. A table per record pairs each wire key
 * with a struct member and says whether the key must be present; the macro lines at the end turn
 * the tables into the read and write functions the header declares. The catalog nests descriptors
 * and a focused window, so changing either of those tables changes the catalog's JSON too.
 */
#include "protocol/companion_display_messages.h"

#include "base/json_record_fields.h"

namespace tandrel::base {

using namespace record_fields;

using CatalogRequest = protocol::CompanionDisplayCatalogRequest;
constexpr auto kCatalogRequest = recordFields<CatalogRequest>(
    "a display catalog request object", required("requestID", &CatalogRequest::requestID),
    optional("focusedWindowOnly", &CatalogRequest::focusedWindowOnly));

using Descriptor = protocol::CompanionDisplayDescriptor;
constexpr auto kDescriptor = recordFields<Descriptor>(
    "a display descriptor object", required("id", &Descriptor::id), required("name", &Descriptor::name),
    required("width", &Descriptor::width), required("height", &Descriptor::height),
    required("isMain", &Descriptor::isMain), required("originX", &Descriptor::originX),
    required("originY", &Descriptor::originY));

using Window = protocol::CompanionFocusedWindow;
// Fractions, not points: x 0.25 and width 0.5 on a display 1440 points wide mean 360 points from
// its left edge and 720 points across.
constexpr auto kFocusedWindow =
    recordFields<Window>("a focused window object", required("x", &Window::x), required("y", &Window::y),
                         required("width", &Window::width), required("height", &Window::height));

using Catalog = protocol::CompanionDisplayCatalog;
constexpr auto kCatalog = recordFields<Catalog>(
    "a display catalog object", required("requestID", &Catalog::requestID),
    required("displays", &Catalog::displays), optional("selectedDisplayID", &Catalog::selectedDisplayID),
    optional("focusedWindow", &Catalog::focusedWindow));

using Selection = protocol::CompanionDisplaySelection;
constexpr auto kSelection =
    recordFields<Selection>("a display selection object", required("requestID", &Selection::requestID),
                            required("displayID", &Selection::displayID));

// A record added to the header needs both a table and a line here, or its declared codec has no
// definition to link.
TANDREL_JSON_RECORD_CODEC(CatalogRequest, kCatalogRequest)
TANDREL_JSON_RECORD_CODEC(Descriptor, kDescriptor)
TANDREL_JSON_RECORD_CODEC(Window, kFocusedWindow)
TANDREL_JSON_RECORD_CODEC(Catalog, kCatalog)
TANDREL_JSON_RECORD_CODEC(Selection, kSelection)

}  // namespace tandrel::base
