// The mirror's messages: each event once, on standard error and to the system log, and kept
// (the last report_kept of them, with their times) for the status command.
//
// Standard error is the terminal until FUSE puts the daemon in the background (it is then
// /dev/null): start-up messages reach it, later ones reach the system log and the kept list,
// and with -f standard error too.  The system log is reached as syslog(3) reaches it: one
// datagram "<PRI>z5fs[PID]: TEXT" on the local socket /dev/log (facility daemon).
// Z5FS_SYSLOG_SOCKET names another socket (tests).  The system log is used only once
// report_start turned it on (the daemon does; tests of the layers beneath keep it off).
#pragma once

#include <cstddef>
#include <ctime>
#include <string>
#include <vector>

// Writes one message line (printf form, no line end needed) to standard error, to the system
// log with severity prio (LOG_ERR, LOG_WARNING, LOG_NOTICE, LOG_INFO) when it is on, and keeps
// it with its time.
void say(int prio, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// The same for a line that is not kept (the status on SIGUSR1, which is no event).
void say_unkept(int prio, const std::string& line);

// Turns the system log on, at start-up, before any message.
void report_start();
// Once start-up will mount: when no system log answers and later messages would otherwise be
// lost from sight (the daemon goes to the background, or standard error is a terminal that
// may be closed), says so once on standard error, naming the status command for mount_point.
void report_mounting(const std::string& mount_point, bool to_background);

// The messages kept, oldest first: at most report_kept.
constexpr size_t report_kept = 20;
struct report_event {
  time_t when = 0;  // wall-clock seconds
  std::string text;
};
std::vector<report_event> report_recent();
