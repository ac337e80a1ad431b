# The agent's layers, lowest first: the sources of each (in agent/<layer>/,
# or in the folder <layer>_DIR names: core's three parts sys, memory and
# wire lie in agent/core/), the sources it has on one system only
# (<layer>_SOURCES_<system>, the system linux or darwin), and the layers it
# links, whose headers are all it may include besides its own. src is the
# program: main() above them.
#
# agent/CMakeLists.txt and scripts/dist.mk both read this file, so the build
# and the release build compile the same sources with the same layering.
# One assignment a line, "name := words"; nothing else but comments.
AGENT_LAYERS := sys memory wire platform fs git service src

sys_DIR := core/sys
sys_SOURCES := agent_error.cpp blocking_call.cpp fatal.cpp process_groups.cpp thread.cpp
sys_LINKS :=

memory_DIR := core/memory
memory_SOURCES := buffer_cache.cpp large_memory.cpp memory_budget.cpp stack_pool.cpp
memory_LINKS := sys

wire_DIR := core/wire
wire_SOURCES := arguments.cpp base64.cpp base64_avx2.cpp base64_neon.cpp header_scan.cpp json_writer.cpp line_reader.cpp output_writer.cpp reply.cpp request_parser.cpp shortest_double.cpp utf8.cpp
wire_LINKS := memory

platform_SOURCES := descriptor_flags.cpp exclusive_rename.cpp full_sync.cpp
platform_SOURCES_linux := linux.cpp watch_linux.cpp
platform_SOURCES_darwin := darwin.cpp watch_darwin.cpp
platform_LINKS := wire

fs_SOURCES := change_batch.cpp copy_file.cpp directory.cpp exclude_list.cpp file_io.cpp handles.cpp install.cpp make_directory.cpp metadata.cpp read_directory.cpp remove_path.cpp rename.cpp stat_record.cpp temporary_directory.cpp trailing_slash.cpp tree_removal.cpp watch.cpp whole_file.cpp
fs_LINKS := platform

git_SOURCES := git_errors.cpp git_operation.cpp git_run.cpp git_run_streams.cpp invocation.cpp program_search.cpp run_outcome.cpp
git_LINKS := platform

service_SOURCES := active_requests.cpp agent_services.cpp drain.cpp line_acceptance.cpp message_loop.cpp reply_step.cpp routing.cpp startup.cpp stop_signals.cpp worker_list.cpp
service_LINKS := fs git

src_SOURCES := command_line.cpp main.cpp
src_LINKS := service
