import diskcache
