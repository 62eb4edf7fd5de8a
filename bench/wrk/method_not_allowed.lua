-- 405: another method on the run endpoint.
wrk.method = "GET"
wrk.path = "/api/run"
