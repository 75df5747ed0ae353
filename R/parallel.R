# The loops that may run in parallel (the path fits of cross-validation,
# blocks of de-biased entries, replications of simulations) all go through
# par_lapply(): future.apply under whatever future::plan() the user has set
# (sequential unless the user chose otherwise), with future's parallel-safe
# random-number streams, so that a result does not depend on the plan, and
# progress signalled through progressr, so that the user chooses how (and
# whether) it is shown.
#
# What reaches a worker is the chunk of X it is given, the arguments in
# `...`, and FUN with its enclosing environment. FUN should therefore be a
# function defined at the top level of the package (its environment is the
# namespace, which travels as a name and is loaded on the worker), not a
# closure created inside the caller, which would carry the caller's whole
# frame (the data included) to every worker. Elements of X should hold only
# what their call needs. A function of the package is best given by its
# name: the worker then calls its own copy, loaded with the package, and
# only the name travels. A byte-compiled function of a namespace sent as an
# object costs the worker far more than its transfer, in time spent
# outside the work itself (NEWS has the figures).
#
# Arguments:
#   X, FUN, ...  as for lapply(); FUN a function, or the name of a function
#                of the package;
#   seed         future.seed: TRUE gives element i its own L'Ecuyer-CMRG
#                stream drawn from the caller's .Random.seed, so the results
#                are identical under every plan for the same set.seed();
#                FALSE when FUN draws no random numbers and the caller's
#                random-number state must not move;
#   chunk_size   elements per future (NULL: future.apply's default, one
#                chunk per worker), to balance transfer against overhead;
#   steps        progress steps signalled when an element is done (one
#                number for all elements); ignored when `inner` is TRUE;
#   inner        FUN signals progress itself: it is called as
#                FUN(x, ..., step = p), p a progressr progressor;
#   total        with `inner`, the number of steps FUN will signal in all;
#   progress     FALSE signals nothing;
#   label        the progressor's message;
#   local        TRUE runs the elements in the calling session whatever the
#                plan (a job too small to pay for sending it), with the same
#                progress signals; no random-number streams are set up, so
#                FUN must draw no random numbers.
#
# Under a plan whose workers are other R sessions (see R/workers.R): an
# interrupt or an error while the elements run stops the plan's workers and
# sets the plan again, since the other workers would otherwise go on
# computing elements nobody collects and the next call would wait for them;
# a worker that dies is reported in words, the plan set again; and the
# first elements a worker returns carry the identity of the mavrek it
# loaded, which is compared with the calling session's.
par_lapply <- function(X, FUN, ..., seed = TRUE, chunk_size = NULL, steps = 1,
                       inner = FALSE, total = length(X), progress = TRUE,
                       label = NULL, local = FALSE) {
  # only a name goes to the workers; it is checked here
  if (is.character(FUN)) package_function(FUN) else FUN <- match.fun(FUN)
  if (!length(X)) return(list())
  p <- NULL
  if (progress) {
    nsteps <- if (inner) total else steps * length(X)
    p <- progressr::progressor(steps = nsteps,
                               message = if (is.null(label)) character() else label)
  }
  remote <- !local && !inherits(future::plan(), "uniprocess")
  stamp <- remote && !workers_checked()
  g <- par_task(FUN, p, inner, steps, session_stamp(), stamp)
  if (local) return(lapply(X, g, ...))
  run <- function() {
    future.apply::future_lapply(X, g, ..., future.seed = seed,
                                future.chunk.size = chunk_size,
                                future.label = "mavrek-%d")
  }
  if (!remote) return(run())
  restart_stopped_workers()
  finished <- FALSE
  on.exit(if (!finished) reset_plan(), add = TRUE)
  res <- tryCatch(run(), FutureError = function(e) {
    reset_plan()
    finished <<- TRUE
    abort(worker_lost_message(e), NULL)
  })
  finished <- TRUE
  if (!stamp) return(res)
  check_worker_versions(lapply(res, `[[`, "worker"))
  lapply(res, `[[`, "value")
}

# The function a worker runs on each element: FUN followed by its progress
# signal, and, when `stamp` is TRUE, the result returned as list(value,
# worker) with the identity of the worker's mavrek. Built here, at the top
# level of the package, so that its environment holds FUN, the progressor,
# the step counts and the caller's identity (`caller`, from
# session_stamp()) only. The code of this function, unlike the worker's
# copy of the package, is the caller's: what it does on the worker does not
# depend on the version the worker loaded.
par_task <- function(FUN, p, inner, steps, caller = session_stamp(),
                     stamp = FALSE) {
  if (is.character(FUN)) {
    name <- FUN
    advice <- version_advice
    # looked up where the element runs: a worker calls its own copy; a copy
    # without it is another version of mavrek than the caller's
    FUN <- function(...) {
      f <- get0(name, envir = asNamespace("mavrek"), mode = "function",
                inherits = FALSE)
      if (is.null(f)) {
        stop(sprintf("a parallel worker's mavrek %s (%s) has no function %s: this session runs mavrek %s (%s); %s",
                     getNamespaceVersion("mavrek")[[1]],
                     getNamespaceInfo("mavrek", "path"), name, caller$version,
                     caller$path, advice), call. = FALSE)
      }
      f(...)
    }
  }
  force(FUN)
  force(p)
  force(inner)
  force(steps)
  force(caller)
  force(stamp)
  run <- if (is.null(p)) {
    if (inner) function(x, ...) FUN(x, ..., step = function(...) NULL) else FUN
  } else if (inner) {
    function(x, ...) FUN(x, ..., step = p)
  } else {
    function(x, ...) {
      out <- FUN(x, ...)
      p(amount = steps)
      out
    }
  }
  if (!stamp) return(run)
  # (session_stamp() written out: the worker's copy may not have it)
  function(x, ...) {
    value <- run(x, ...)
    path <- getNamespaceInfo("mavrek", "path")
    built <- tryCatch(read.dcf(file.path(path, "DESCRIPTION"), fields = "Built")[1, 1],
                      error = function(e) NA_character_)
    list(value = value,
         worker = list(version = getNamespaceVersion("mavrek")[[1]],
                       built = unname(built), path = path, pid = Sys.getpid(),
                       host = Sys.info()[["nodename"]]))
  }
}

# The function of the package called `name` (an error naming it if there is
# none), looked up in the package's namespace of the session that runs it.
package_function <- function(name) {
  get(name, envir = asNamespace("mavrek"), mode = "function", inherits = FALSE)
}
