/*
 * Builds a file server by filling in its dependencies: the two executors, the root, the function
 * that opens the folder, and the two functions for comparing and ordering names.
 */
#include "platform/linuxfs/linux_companion_file_server.h"

#include "platform/icu/canonical_composition.h"
#include "platform/icu/localized_standard_order.h"
#include "platform/linuxfs/beneath_transfer_folder.h"

namespace tandrel::platform {

std::shared_ptr<files::CompanionFileServer> makeLinuxCompanionFileServer(base::Executor& queue, base::Executor& main,
                                                                         std::optional<std::filesystem::path> root) {
  files::CompanionFileServer::Dependencies dependencies;
  dependencies.queue = &queue;
  dependencies.main = &main;
  // An absent root is passed on as absent; no default is chosen here.
  dependencies.root = std::move(root);
  // Handed over as a function, so no folder is opened by this assignment.
  dependencies.openFolder = openBeneathTransferFolder;
  dependencies.names.canonical = canonicalComposition;
  dependencies.names.less = localizedStandardLess;
  return std::make_shared<files::CompanionFileServer>(std::move(dependencies));
}

}  // namespace tandrel::platform
