# What a user meets outside the functions: the plain-text help and the
# package's citation.

test_that("the plain-text help shows no raw LaTeX", {
  # Every formula needs a plain second argument (\eqn{latex}{ascii}):
  # without it the text help prints the LaTeX source, e.g. "\hatDelta_{ij}".
  db <- tools::Rd_db("mavrek")
  expect_gt(length(db), 0)
  raw_latex <- "\\\\[A-Za-z]+|[_^]\\{"
  for (name in names(db)) {
    txt <- utils::capture.output(tools::Rd2txt(db[[name]], out = stdout(),
                                               options = list(underline_titles = FALSE)))
    bad <- grep(raw_latex, txt, value = TRUE)
    expect(length(bad) == 0L,
           sprintf("%s: raw LaTeX in the text help:\n%s", name, paste(bad, collapse = "\n")))
  }
})

test_that("citation('mavrek') gives the package and the methods papers without warnings", {
  cit <- expect_silent(utils::citation("mavrek"))
  txt <- expect_silent(format(cit, style = "text"))
  bib <- expect_silent(utils::toBibtex(cit))
  expect_gte(length(cit), 2L)
  # the package itself first, then the D-trace papers among the methods
  expect_equal(attr(unclass(cit)[[1]], "bibtype"), "Manual")
  expect_match(txt[1], "R package version", fixed = TRUE)
  expect_true(any(grepl("Biometrika", txt, fixed = TRUE)))
  expect_true(any(grepl("@Manual{", bib, fixed = TRUE)))
})
