"""Stand-in for the host application's settings module."""
_CLEAN_IP = "127.0.0.1:8080"
