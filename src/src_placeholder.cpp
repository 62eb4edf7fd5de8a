namespace zembo_code {}
