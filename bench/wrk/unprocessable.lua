-- 422: a small JSON body that is not a run request (no `code`).
wrk.method = "POST"
wrk.path = "/api/run"
wrk.headers["Content-Type"] = "application/json"
wrk.body = '{"lang":"bash"}'
