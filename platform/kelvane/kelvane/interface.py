"""Base class of host mods."""


class AbstractMod:
    """A mod is started once before the run and torn down once after it.

    `start_up(env, mod_config)` receives the environment and the mod's own configuration node
    (`config.mod.<mod name>`); `tear_down(code, exception)` receives the run's exit code and the
    exception that ended the run, or None for a normal end.
    """

    def start_up(self, env, mod_config):
        raise NotImplementedError

    def tear_down(self, code, exception=None):
        raise NotImplementedError
