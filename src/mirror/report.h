// The mirror's messages: each event once, on standard error, and to the system log when z5fs
// runs in the background (its standard error is then /dev/null).
//
// The system log is reached as syslog(3) reaches it: one datagram "<PRI>z5fs[PID]: TEXT" on the
// local socket /dev/log (facility daemon).  Z5FS_SYSLOG_SOCKET names another socket (tests).
#pragma once

// Writes one message line (printf form, no line end needed) to standard error and, when the
// system log is on, with severity prio (LOG_ERR, LOG_WARNING, LOG_NOTICE, LOG_INFO) to it.
void say(int prio, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Turns the system log on when standard error is /dev/null (a daemonized z5fs); called once
// the daemon runs.
void report_daemon_started();
