// "readFile" and "writeFile".
#include <fcntl.h>

#include "fs/file_io.hpp"
#include "fs/fs_methods.hpp"

namespace korvel::fs {

Outcome readFile(const std::string& path, MemoryBudget& budget) {
  // A FIFO may keep both the open and the read waiting for another
  // process: they give up when the agent stops. The text's budget is
  // reserved between the two, holding only the descriptor.
  auto file = openFileUntilStop(path.c_str(), O_RDONLY);
  if (!file) return fail(std::move(file.error()));
  auto text = readContentBase64(file->get(), {}, budget.reserve(textReservation(file->get())));
  if (!text) return fail(std::move(text.error()));
  return Reply::base64(std::move(*text));
}

Outcome writeFile(Request& request, std::span<char> dataInLine, const std::string& path) {
  auto mode = readModeArgument(request, 0666);
  bool exclusive = readFlagArgument(request, "exclusive");
  // Decoded before the open, so a request with bad data changes nothing on
  // disk (an open with O_TRUNC would already have emptied the file).
  auto data = decodeBase64ArgumentInPlace(request, "data", dataInLine);
  if (!data) return fail(std::move(data.error()));
  int flags = O_WRONLY | O_CREAT | (exclusive ? O_EXCL : O_TRUNC);
  // A FIFO nobody reads keeps the open or the write waiting: cut short when
  // the agent stops, as for "readFile".
  auto file = openFileUntilStop(path.c_str(), flags, static_cast<mode_t>(mode));
  if (!file) return fail(std::move(file.error()));
  auto written = writeEveryByte(file->get(), data->data(), data->size(), writeUntilStop);
  if (!written) return fail(std::move(written.error()));
  return Reply(nullptr);
}

}  // namespace korvel::fs
