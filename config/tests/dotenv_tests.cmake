# .env loader tests
