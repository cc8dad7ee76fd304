import sys

from kestrix.runner.cli import main, setup_logging

setup_logging()
sys.exit(main())
