# The number of threads of the compiled engines.  By default half the
# logical cores this process may run on (available_cores(): its CPU
# affinity, as set by taskset, a cpuset or a batch scheduler's binding, and
# its CPU quota, as a container sets it), at
# least 1, as data.table does; `options(sparseindex.threads
# = k)` or else the environment variable SPARSEINDEX_THREADS sets it; the
# environment variable OMP_THREAD_LIMIT caps every choice, and so does R CMD
# check's _R_CHECK_LIMIT_CORES_ (at 2); under valgrind it is 1.  The count is
# passed to the compiled code with each call (a build without OpenMP runs
# one thread whatever it is given).
si_threads <- function() {
  k <- getOption("sparseindex.threads")
  from <- "option `sparseindex.threads`"
  if (is.null(k)) {
    env <- Sys.getenv("SPARSEINDEX_THREADS")
    if (nzchar(env)) {
      k <- env
      from <- "environment variable SPARSEINDEX_THREADS"
    }
  }
  if (is.null(k)) {
    cores <- available_cores()
    k <- if (is.na(cores)) 1L else max(1L, as.integer(cores) %/% 2L)
  } else {
    k <- suppressWarnings(as.numeric(k))
    if (length(k) != 1L || is.na(k) || k < 1 || k != round(k) ||
        k > .Machine$integer.max)
      stop_arg("the ", from, " must be a whole number of at least 1")
    k <- as.integer(k)
  }
  # R CMD check asks packages to use at most two cores when this is set.
  check <- Sys.getenv("_R_CHECK_LIMIT_CORES_")
  if (nzchar(check) && !identical(tolower(check), "false")) k <- min(k, 2L)
  # Under valgrind, which runs threads one at a time anyway, one thread: the
  # OpenMP runtime keeps its pool of threads alive to the end of the process,
  # and memcheck would report their thread-local storage as possibly lost.
  if (grepl("vgpreload", Sys.getenv("LD_PRELOAD"), fixed = TRUE)) k <- 1L
  limit <- suppressWarnings(as.numeric(Sys.getenv("OMP_THREAD_LIMIT")))
  if (length(limit) == 1L && !is.na(limit) && limit >= 1)
    k <- min(k, as.integer(min(limit, .Machine$integer.max)))
  k
}

# The logical cores this process may run on: those of its CPU affinity mask
# where the system reports it (Linux: Cpus_allowed_list in
# /proc/self/status, which taskset, cpusets and the bindings of Slurm and
# similar schedulers set), and no more than its CPU quota allows (a
# container run with `--cpus=2` sees every core of the machine but gets the
# time of two), never more than parallel::detectCores(), which counts
# every core of the machine.  NA when neither is known.  Read once
# per process: on Linux detectCores() runs a shell command (some
# milliseconds, as long as a whole engine step at n = 1000), and
# si_threads() is asked at every engine call.  The cache is keyed by the
# process id, so that a forked child (parallel::mclapply, future's
# multicore) reads its own mask.
available_cores <- local({
  pid <- NA_integer_
  cores <- NA_integer_
  function() {
    if (!identical(pid, Sys.getpid())) {
      all <- suppressWarnings(as.integer(parallel::detectCores(logical = TRUE)))
      known <- c(all, affinity_cores(), quota_cores())
      known <- known[!is.na(known)]
      cores <<- if (length(known)) min(known) else NA_integer_
      pid <<- Sys.getpid()
    }
    cores
  }
})

# The number of cores in this process's affinity mask, NA where the system
# does not report it.
affinity_cores <- function(status = "/proc/self/status") {
  if (!file.exists(status)) return(NA_integer_)
  lines <- tryCatch(readLines(status, warn = FALSE), error = function(e) character())
  line <- grep("^Cpus_allowed_list:", lines, value = TRUE)
  if (length(line) != 1L) return(NA_integer_)
  count_cpu_list(sub("^Cpus_allowed_list:[[:space:]]*", "", line))
}

# The cores a Linux CPU quota allows, rounded up (a quota of 1.5 cores
# lets two threads run at three quarters of their speed each, which is still
# faster than one): cgroup v2's cpu.max ("200000 100000", or "max 100000"
# for none) of this process's group, else cgroup v1's cfs_quota_us and
# cfs_period_us (quota -1 for none).  NA without a quota, or where the
# files are not there (other systems).
quota_cores <- function(root = "/sys/fs/cgroup", cgroup = "/proc/self/cgroup") {
  read1 <- function(f) if (file.exists(f))
    tryCatch(readLines(f, n = 1L, warn = FALSE), error = function(e) character())
  ratio <- function(quota, period) {
    q <- suppressWarnings(as.numeric(quota)); per <- suppressWarnings(as.numeric(period))
    if (length(q) != 1L || length(per) != 1L || is.na(q) || is.na(per) || q <= 0 || per <= 0)
      return(NA_integer_)
    as.integer(max(1, ceiling(q / per)))
  }
  # cgroup v2: the group is the path after "0::" in /proc/self/cgroup; in a
  # container whose group namespace is its own, that is "/".
  groups <- read_lines_quietly(cgroup)
  v2 <- sub("^0::", "", grep("^0::", groups, value = TRUE))
  for (dir in unique(c(if (length(v2)) file.path(root, v2[1L]), root))) {
    line <- read1(file.path(dir, "cpu.max"))
    if (length(line)) {
      f <- strsplit(trimws(line), "[[:space:]]+")[[1L]]
      if (length(f) == 2L) return(ratio(f[1L], f[2L]))
    }
  }
  for (dir in file.path(root, c("cpu", "cpu,cpuacct", "cpuacct,cpu"))) {
    quota <- read1(file.path(dir, "cpu.cfs_quota_us"))
    if (length(quota))
      return(ratio(quota, read1(file.path(dir, "cpu.cfs_period_us"))))
  }
  NA_integer_
}

read_lines_quietly <- function(f) {
  if (!file.exists(f)) return(character())
  tryCatch(readLines(f, warn = FALSE), error = function(e) character(),
           warning = function(e) character())
}

# The number of CPUs in a Linux CPU list ("0-3,8,10-11": 7), NA for
# anything else.
count_cpu_list <- function(x) {
  x <- gsub("[[:space:]]", "", x)
  if (length(x) != 1L || !grepl("^[0-9]+(-[0-9]+)?(,[0-9]+(-[0-9]+)?)*$", x))
    return(NA_integer_)
  parts <- strsplit(strsplit(x, ",", fixed = TRUE)[[1L]], "-", fixed = TRUE)
  n <- vapply(parts, function(r) {
    r <- as.numeric(r)
    if (length(r) == 1L) 1 else r[2L] - r[1L] + 1
  }, 0)
  if (any(n < 1)) return(NA_integer_)
  as.integer(sum(n))
}

# The threads each of `workers` parallel workers should run (run_jobs() sets
# it on them for the duration of each task): this session's count
# si_threads(), so that options(sparseindex.threads = 1) here means one
# thread per worker, capped at this process's cores shared out among the
# workers, so that k workers on this machine do not run k times its
# default thread count between them.  A backend that reports no finite
# number of workers (a batch scheduler's queue) gets si_threads() as it is.
worker_threads <- function(workers) {
  k <- si_threads()
  workers <- suppressWarnings(as.numeric(workers))[1L]
  cores <- available_cores()
  if (is.na(workers) || !is.finite(workers) || is.na(cores)) return(k)
  min(k, max(1L, as.integer(cores %/% max(1, workers))))
}
