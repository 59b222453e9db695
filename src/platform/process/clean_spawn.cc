/*
 * Translates the options into posix_spawn file actions, attributes and an argument vector, then
 * starts the child. The actions run in the child in the order added: the standard streams are
 * opened first, then everything from descriptor 3 up is closed.
 */
#include "platform/process/clean_spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

extern char** environ;

namespace tandrel::platform::process {
namespace {

// An inherited stream needs no action, as the child keeps the parent's descriptor.
void addStream(posix_spawn_file_actions_t& actions, int descriptor, StandardStream stream, int mode) {
  if (stream == StandardStream::devNull) posix_spawn_file_actions_addopen(&actions, descriptor, "/dev/null", mode, 0);
}

}  // namespace

SpawnResult spawnClean(const CleanSpawnOptions& options) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  addStream(actions, STDIN_FILENO, options.input, O_RDONLY);
  addStream(actions, STDOUT_FILENO, options.output, O_WRONLY);
  addStream(actions, STDERR_FILENO, options.error, O_WRONLY);
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);

  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  // The mask and the default set above take effect only with these flags.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (options.newSession) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attributes, flags);

  std::vector<std::string> words;
  words.reserve(options.arguments.size() + 1);
  words.push_back(options.executable);
  words.insert(words.end(), options.arguments.begin(), options.arguments.end());
  std::vector<char*> argv;
  argv.reserve(words.size() + 1);
  // The pointers refer into words, which must stay unchanged until the spawn returns.
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  SpawnResult result;
  // posix_spawn returns the error number instead of setting errno.
  result.error = ::posix_spawn(&result.pid, options.executable.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (!result.started()) result.pid = -1;
  return result;
}

}  // namespace tandrel::platform::process
