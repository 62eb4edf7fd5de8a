-- 404: a path that is not the run endpoint.
wrk.method = "GET"
wrk.path = "/nope"
