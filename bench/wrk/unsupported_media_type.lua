-- 415: a post without a JSON media type (and no body, so the connection
-- stays open).
wrk.method = "POST"
wrk.path = "/api/run"
wrk.headers["Content-Type"] = "text/plain"
wrk.headers["Content-Length"] = "0"
