# Começo de todo script embutido. O script roda num grupo de processos próprio, que o fim do
# instalador por SIGKILL (ou o fechamento do terminal) não alcança: sem o instalador, ninguém
# colheria a resposta, e uma extração continuaria gravando numa pasta que a execução seguinte
# recupera. Então o script sai assim que o pai deixa de ser o instalador que o criou.
import os as _os

if _os.name == "posix":
    import threading as _threading
    import time as _time

    def _vigiar_pai(pai=_os.getppid()):
        while pai != 1 and _os.getppid() == pai:
            _time.sleep(0.05)
        _os._exit(1)

    _threading.Thread(target=_vigiar_pai, daemon=True).start()
