# Shows that a user interrupt stops a long compiled engine call promptly and
# cleanly: a process sends this R session SIGINT (what Ctrl-C sends) while
# a big exact step runs; the call must end with an interrupt condition
# within a fraction of a second, and the session must carry on (a second,
# small call gives the same result as before).  The interrupted call uses a
# workspace, as the calls of a fit do: it must keep no half-formed kernel
# (after the interrupt it holds none, kernel_n -1, or, when the signal came
# after the kernel was complete, that kernel, kernel_n = n), serve the later
# calls, and be freed by its finalizer when the session ends.  From the package root:
#
#   Rscript bench/engine-interrupt.R [n] [delay]
#
# n (default 12000) sets the size of the exact step (its kernel takes
# 8 n^2 bytes), delay (default 1) the seconds before the signal.  Under
# valgrind, to see that the interrupted call leaks nothing:
#
#   R -d "valgrind --leak-check=full" --vanilla -f bench/engine-interrupt.R --args 2500 4
local({
  file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  here <- if (length(file_arg)) dirname(sub("^--file=", "", file_arg[1L])) else "bench"
  sys.source(file.path(here, "common.R"), envir = globalenv())
})
invisible(use_sparseindex())
args <- commandArgs(TRUE)
n <- if (length(args) >= 1L) as.integer(args[1L]) else 12000L
delay <- if (length(args) >= 2L) as.numeric(args[2L]) else 1
options(sparseindex.threads = as.integer(Sys.getenv("THR", "2")))
ns <- asNamespace("sparseindex")
engine_step <- ns$engine_step
ws <- ns$engine_workspace(list(engine = "exact"))

d <- index_data(n, 10L)
u <- drop(d$X %*% d$beta0)
h <- 1.06 * sd(u) * n^(-1 / 5)
small <- function() engine_step(u[1:200], d$y[1:200], d$X[1:200, ], rep(1, 200), h)
before <- small()

if (!nzchar(Sys.which("kill"))) stop("needs the kill command")
# In a subshell: system() puts only the last command of a list in the
# background.
cmd <- sprintf("(sleep %g; kill -INT %d)", delay, Sys.getpid())
system(cmd, wait = FALSE)
t0 <- now()
outcome <- tryCatch({
  engine_step(u, d$y, d$X, rep(1, n), h, workspace = ws)
  "finished"
}, interrupt = function(e) "interrupted")
t1 <- now()
lag <- t1 - t0 - delay
cat(sprintf("exact step, n = %d, p = 10, 2 threads: %s after %.2f s (%.3f s after the signal)\n",
            n, outcome, t1 - t0, lag))
kept <- ns$engine_workspace_info(ws)[["kernel_n"]]
cat("kernel kept in the workspace after the interrupt: n =", kept, "\n")
after <- small()
again <- engine_step(u[1:200], d$y[1:200], d$X[1:200, ], rep(1, 200), h,
                     workspace = ws)
cat("the session goes on: a small step gives the same result as before,",
    "without and with the workspace:", identical(before, after),
    identical(before, again), "\n")
gc()
# The workspace is left to its finalizer, which runs at the end of the
# session (valgrind then reports whether anything was lost).
if (outcome != "interrupted" || lag > 0.5 || !identical(before, after) ||
    !identical(before, again) || !(kept %in% c(-1, n)))
  quit(status = 1)
