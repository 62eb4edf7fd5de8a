# .env loader sources: target_sources(zembo_config PRIVATE src/dotenv/...)
