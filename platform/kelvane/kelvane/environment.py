"""The run environment that the host hands to its mods."""

from kelvane.events import EventBus
from kelvane.utils.logger import user_log, user_system_log


class Environment:
    """Holds everything a run shares. Creating one makes it the current environment."""

    _env = None

    def __init__(self, config):
        self.config = config
        self.event_bus = EventBus()
        self.user_log = user_log
        self.system_log = user_system_log
        self.portfolio = None
        self.benchmark_portfolio = None
        self.plot_store = None
        self.data_proxy = None
        self.calendar_dt = None
        self.trading_dt = None
        self.mod_dict = {}
        Environment._env = self

    @classmethod
    def get_instance(cls):
        env = Environment._env
        if env is None:
            raise RuntimeError("Environment has not been created")
        return env

    @classmethod
    def set_instance(cls, env):
        Environment._env = env
