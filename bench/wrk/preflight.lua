-- 200: a cross-origin preflight of the run endpoint.
wrk.method = "OPTIONS"
wrk.path = "/api/run"
wrk.headers["Origin"] = "http://page.example"
wrk.headers["Access-Control-Request-Method"] = "POST"
wrk.headers["Access-Control-Request-Headers"] = "content-type"
