"""NameValidator.validate against the pure-Python check for ASCII names."""

from harness import compare

from tessaril import ModelConfig, NameValidator

ASCII_NAME = "encoder-block_07-attention-heads"
# Cyrillic, Greek, CJK and Arabic-Indic digits: every character needs the property tables.
NON_ASCII_NAME = "кодировщик-модели_Ωmega-编码器-٣٤五六"


def python_check(name):
    return all(c.isascii() and (c.isalnum() or c in "-_") for c in name)


def run():
    print("NameValidator (ratio: pure-Python time / native time)")
    assert len(ASCII_NAME) == len(NON_ASCII_NAME) == 32
    validate = NameValidator().validate
    ascii_config, non_ascii_config = ModelConfig(ASCII_NAME, "1.0.0"), ModelConfig(NON_ASCII_NAME, "1.0.0")
    assert validate(ascii_config) == validate(non_ascii_config) == [] and python_check(ASCII_NAME)
    g = {"validate": validate, "check": python_check, "a": ascii_config, "n": non_ascii_config, "name": ASCII_NAME}
    compare("validate(cfg), 32-char ASCII name", "validate(a)", "check(name)", 200_000, need=3, globals=g)
    # The pure-Python check stops at the first non-ASCII character, so its peer
    # here is its full scan of the 32-character ASCII name.
    compare("validate(cfg), 32-char non-ASCII name", "validate(n)", "check(name)", 200_000, globals=g)


if __name__ == "__main__":
    run()
