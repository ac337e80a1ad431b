# The agent's layers, lowest first: the sources of each (in agent/<layer>/;
# core's in its three parts: wire/, memory/, run/),
# the sources it has on one system only (<layer>_SOURCES_<system>, the
# system linux or darwin), and the layers it links, whose headers are all
# it may include besides its own. src is the program: main() above them.
#
# agent/CMakeLists.txt and scripts/dist.mk both read this file, so the build
# and the release build compile the same sources with the same layering.
# One assignment a line, "name := words"; nothing else but comments.
AGENT_LAYERS := core platform fs git service src

core_SOURCES := wire/base64.cpp wire/base64_avx2.cpp wire/base64_neon.cpp wire/header_scan.cpp wire/json_writer.cpp wire/line_reader.cpp wire/output_writer.cpp wire/reply.cpp wire/request_parser.cpp wire/shortest_double.cpp wire/utf8.cpp memory/buffer_cache.cpp memory/large_memory.cpp memory/memory_budget.cpp memory/stack_pool.cpp run/agent_error.cpp run/arguments.cpp run/blocking_call.cpp run/fatal.cpp run/process_groups.cpp run/thread.cpp
core_LINKS :=

platform_SOURCES := exclusive_rename.cpp full_sync.cpp
platform_SOURCES_linux := linux.cpp watch_linux.cpp
platform_SOURCES_darwin := darwin.cpp watch_darwin.cpp
platform_LINKS := core

fs_SOURCES := change_batch.cpp directory.cpp exclude_list.cpp file_io.cpp handles.cpp install.cpp metadata.cpp stat_record.cpp trailing_slash.cpp tree.cpp tree_removal.cpp watch.cpp whole_file.cpp
fs_LINKS := platform

git_SOURCES := git_operation.cpp git_run.cpp git_run_streams.cpp invocation.cpp program_search.cpp run_outcome.cpp
git_LINKS := platform

service_SOURCES := active_requests.cpp drain.cpp line_acceptance.cpp message_loop.cpp reply_step.cpp routing.cpp standard_output.cpp startup.cpp stop_signals.cpp worker_list.cpp
service_LINKS := fs git

src_SOURCES := command_line.cpp main.cpp
src_LINKS := service
