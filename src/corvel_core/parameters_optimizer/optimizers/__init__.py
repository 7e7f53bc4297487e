from .tuning_engine import CorvelHPOptimizer, get_search_space
